#include "common/content_type.hpp"

#include "common/mimetypes.hpp"

#include <magic.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace vesk::common {
namespace {

// One libmagic handle for the process: loading the database is slow and a
// handle is not safe to share between threads, so calls take turns.
class Magic {
 public:
  Magic() : cookie_(magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR)) {
    if (cookie_ != nullptr && magic_load(cookie_, nullptr) != 0) {
      magic_close(cookie_);
      cookie_ = nullptr;
    }
  }
  ~Magic() {
    if (cookie_ != nullptr) magic_close(cookie_);
  }
  Magic(const Magic&) = delete;
  Magic& operator=(const Magic&) = delete;

  std::string type_of(std::string_view content) {
    std::lock_guard lock(mutex_);
    if (cookie_ == nullptr) return {};
    const char* type = magic_buffer(cookie_, content.data(), content.size());
    return type == nullptr ? std::string() : std::string(type);
  }

 private:
  std::mutex mutex_;
  magic_t cookie_;
};

std::map<std::string, std::string, std::less<>> read_extensions() {
  std::map<std::string, std::string, std::less<>> first;
  std::ifstream table("/etc/mime.types");
  std::string line;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, extension;
    if (words >> type >> extension) first.emplace(type, "." + extension);
  }
  return first;
}

}  // namespace

std::string content_mime_type(std::string_view content) {
  static Magic magic;
  std::string type = magic.type_of(content);
  if (type.empty() || type.find('/') == std::string::npos) return MimeTypes::OCTET_STREAM.str();
  return type;
}

std::optional<std::string> extension_for_mime_type(std::string_view mime_type) {
  static const auto table = read_extensions();
  const auto found = table.find(mime_type);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

}  // namespace vesk::common
