#include "common/content_type.hpp"

#include "common/mimetypes.hpp"
#include "host/runtime/mutex.hpp"

#include <magic.h>

#include <mutex>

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
  host::runtime::ThreadMutex mutex_;
  magic_t cookie_ VESK_GUARDED_BY(mutex_);
};

}  // namespace

std::string content_mime_type(std::string_view content) {
  static Magic magic;
  std::string type = magic.type_of(content);
  if (type.empty() || type.find('/') == std::string::npos) return MimeTypes::OCTET_STREAM.str();
  return type;
}

}  // namespace vesk::common
