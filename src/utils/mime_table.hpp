#pragma once
// The system's table of file-name extensions per MIME type (/etc/mime.types),
// read once and looked up both ways, so every plugin names a file's type and
// extension the same way.

#include <optional>
#include <string>
#include <string_view>

namespace vesk::utils {

// The type the table gives `extension` (without its dot; letter case
// ignored). When several lines name the extension the first wins.
[[nodiscard]] std::optional<std::string> mime_type_for_extension(std::string_view extension);

// The first extension the table lists for `mime_type`, with its dot (".pdf").
[[nodiscard]] std::optional<std::string> extension_for_mime_type(std::string_view mime_type);

}  // namespace vesk::utils
