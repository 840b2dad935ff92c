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
// - The query's pieces (split at "&", empty pieces dropped) are kept as
//   written: bare names, empty values, repeated names and their encoding
//   reach the caller's server as the caller wrote them.
// - A piece whose name, decoded ("+" is a blank, %XX a byte), equals `key`
//   (exact, case-sensitive) is replaced by the new setting at its first
//   position and dropped at any later one; without one the setting is
//   appended.
// - `key` and `value` are written form-encoded: only letters, digits and
//   "_.-~" stay, a blank becomes "+", every other byte %XX in upper case.
// Throws std::invalid_argument for a network location with an unbalanced
// "[" or "]".
[[nodiscard]] std::string append_query_param(std::string_view url, std::string_view key, std::string_view value);

}  // namespace vesk::utils
