#pragma once
// What kind of file some bytes are, judged by their content (libmagic).

#include <string>
#include <string_view>

namespace vesk::common {

// "application/pdf", "image/png", …; "application/octet-stream" when nothing
// fits or libmagic is unavailable. Safe from any thread.
[[nodiscard]] std::string content_mime_type(std::string_view content);

}  // namespace vesk::common
