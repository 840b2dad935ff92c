#pragma once
// The MIME type of an attachment, guessed from its file name's extension with
// the system's extension table.

#include <string>
#include <string_view>

namespace vesk::google_mail::mime {

inline constexpr std::string_view kDefaultAttachmentType = "application/octet-stream";

// The type for the last extension of `filename` (letter case ignored);
// kDefaultAttachmentType when the name has none or the table does not know it.
[[nodiscard]] std::string guess_attachment_type(std::string_view filename);

}  // namespace vesk::google_mail::mime
