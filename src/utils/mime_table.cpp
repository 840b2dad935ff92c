#include "utils/mime_table.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace vesk::utils {
namespace {

constexpr const char* kTablePath = "/etc/mime.types";

using Map = std::map<std::string, std::string, std::less<>>;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Both directions from one pass over the file. Immutable after the first
// call, so threads share it without a lock.
struct Table {
  Map type_of_extension;
  Map extension_of_type;
};

const Table& table() {
  static const Table loaded = [] {
    Table out;
    std::ifstream in(kTablePath);
    std::string line;
    while (std::getline(in, line)) {
      if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string type;
      if (!(words >> type) || type.find('/') == std::string::npos) continue;
      std::string extension;
      bool first = true;
      while (words >> extension) {
        if (first) out.extension_of_type.emplace(type, "." + extension);
        first = false;
        out.type_of_extension.emplace(lower(extension), type);
      }
    }
    return out;
  }();
  return loaded;
}

std::optional<std::string> find(const Map& map, std::string_view key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

}  // namespace

std::optional<std::string> mime_type_for_extension(std::string_view extension) {
  return find(table().type_of_extension, lower(extension));
}

std::optional<std::string> extension_for_mime_type(std::string_view mime_type) {
  return find(table().extension_of_type, mime_type);
}

}  // namespace vesk::utils
