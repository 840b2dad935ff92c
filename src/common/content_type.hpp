#pragma once
// What kind of file some bytes are, judged by their content (libmagic), and
// the file-name extension the system's table (/etc/mime.types) gives a type.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::common {

// "application/pdf", "image/png", …; "application/octet-stream" when nothing
// fits or libmagic is unavailable. Safe from any thread.
[[nodiscard]] std::string content_mime_type(std::string_view content);

// The first extension /etc/mime.types lists for `mime_type`, with its dot
// (".pdf"); none when the table lists none or cannot be read. Read once.
[[nodiscard]] std::optional<std::string> extension_for_mime_type(std::string_view mime_type);

}  // namespace vesk::common
