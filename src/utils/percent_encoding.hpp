#pragma once
// The one percent-encoder and its inverse. Encoding: every byte except the unreserved characters
// (A-Z a-z 0-9 - . _ ~) and those listed in `safe` becomes %XX (upper-case
// hex). The web layer (request targets, Location headers), the outbound
// client (URLs, form bodies) and the URL helpers all encode through it.

#include <string>
#include <string_view>

namespace vesk::utils {

[[nodiscard]] std::string percent_encode(std::string_view text, std::string_view safe = "");

// application/x-www-form-urlencoded: as percent_encode, a blank as '+'.
[[nodiscard]] std::string form_encode_component(std::string_view text, std::string_view safe = "");

// Decodes %XX escapes (and '+' as a blank when `plus_as_space`); a '%' not
// followed by two hex digits stays as it is. Byte runs the escapes make that
// are not UTF-8 are mended (U+FFFD), so the result is always valid UTF-8
// when the input is.
[[nodiscard]] std::string percent_decode(std::string_view text, bool plus_as_space = false);

}  // namespace vesk::utils
