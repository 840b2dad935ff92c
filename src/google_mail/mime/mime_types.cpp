#include "google_mail/mime/mime_types.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace vesk::google_mail::mime {
namespace {

constexpr const char* kTablePath = "/etc/mime.types";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// extension -> type; the first line naming an extension wins. Immutable after
// the first call, so it is shared between threads without a lock.
const std::unordered_map<std::string, std::string>& table() {
  static const std::unordered_map<std::string, std::string> extensions = [] {
    std::unordered_map<std::string, std::string> out;
    std::ifstream in(kTablePath);
    std::string line;
    while (std::getline(in, line)) {
      if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
      std::istringstream words(line);
      std::string type;
      if (!(words >> type) || type.find('/') == std::string::npos) continue;
      std::string extension;
      while (words >> extension) out.emplace(lower(extension), type);
    }
    return out;
  }();
  return extensions;
}

}  // namespace

std::string guess_attachment_type(std::string_view filename) {
  const auto slash = filename.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == base.size()) return std::string(kDefaultAttachmentType);
  const auto& extensions = table();
  const auto it = extensions.find(lower(base.substr(dot + 1)));
  return it == extensions.end() ? std::string(kDefaultAttachmentType) : it->second;
}

}  // namespace vesk::google_mail::mime
