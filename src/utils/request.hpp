#pragma once
// Setting one query parameter of a URL, as the OAuth callbacks do to hand the
// linked account back to the caller's callback URL.

#include <string>
#include <string_view>

namespace vesk::utils {

// `url` with the query parameter `key` set to `value`.
// - The URL is read in the generic syntax (scheme, network location, path,
//   path parameters, query, fragment); leading blanks and control characters
//   are dropped, and tabs, CR and LF anywhere. The scheme comes back in lower
//   case; everything but the query is written back as read.
// - The query is decoded into name/value pairs ("+" is a blank, %XX a byte,
//   bytes read as UTF-8 with U+FFFD for ill-formed ones); pairs with an empty
//   value or without "=" are dropped, and a repeated name keeps its first
//   position and its last value.
// - `key` (exact, case-sensitive) is replaced in place or appended.
// - The query is written back form-encoded: only letters, digits and "_.-~"
//   stay, a blank becomes "+", every other byte %XX in upper case.
// Throws std::invalid_argument for a network location with an unbalanced
// "[" or "]".
[[nodiscard]] std::string append_query_param(std::string_view url, std::string_view key, std::string_view value);

}  // namespace vesk::utils
