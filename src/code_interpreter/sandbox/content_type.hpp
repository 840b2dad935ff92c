#pragma once
// MIME type of bytes by their content (libmagic), never by a file name.

#include <string>
#include <string_view>

namespace vesk::code_interpreter::sandbox {

// "image/png", "text/csv", …; "application/octet-stream" when nothing fits or
// libmagic is unavailable.
[[nodiscard]] std::string mime_type_of(std::string_view content);

}  // namespace vesk::code_interpreter::sandbox
