#pragma once
// Header field values that cannot change the message's structure: a value
// with a line break is refused (it would start a new header field), text
// beyond printable ASCII is written as RFC 2047 encoded words, and long
// values are folded so no line passes 78 characters where a blank allows it.

#include <string>
#include <string_view>

namespace vesk::google_mail::mime {

// Throws MessageInputError naming `field` when `value` holds CR or LF.
void refuse_line_breaks(std::string_view field, std::string_view value);

// True when `value` needs no encoding in a header: printable ASCII, blanks
// and tabs only.
[[nodiscard]] bool is_plain_header_text(std::string_view value) noexcept;

// `value` (UTF-8) as one or more "=?utf-8?b?...?=" words of at most 75
// characters each, split only between characters, separated by one blank.
[[nodiscard]] std::string encode_words(std::string_view value);

// An unstructured value (Subject and the like): plain text as it is; text
// beyond ASCII, text that looks like an encoded word and runs too long to
// fold are encoded with encode_words. Line breaks are refused naming `field`.
[[nodiscard]] std::string encode_unstructured(std::string_view field, std::string_view value);

// The header line "Name: value\n", folded at blanks (and between encoded
// words) so lines stay within 78 characters where the value allows it.
[[nodiscard]] std::string fold_header(std::string_view name, std::string_view value);

// A Content-Disposition file name parameter: `filename="name"` with '"' and
// '\' escaped for short plain ASCII names, RFC 2231 `filename*=utf-8''%XX..`
// for any other (cut into `filename*0*=...; filename*1*=...` sections when
// long, so the header folds). Line breaks are refused naming `field`.
[[nodiscard]] std::string filename_parameter(std::string_view field, std::string_view filename);

}  // namespace vesk::google_mail::mime
