#pragma once
// Text rules of the request target (RFC 9112 origin form, RFC 3986 escapes) and
// of application/x-www-form-urlencoded data. Every function takes arbitrary
// bytes: bad escapes are kept as they are and decoded text that is not UTF-8
// is mended with U+FFFD, so route code only ever sees valid text.

#include "utils/percent_encoding.hpp"
#include "web/params.hpp"

#include <string>
#include <string_view>

namespace vesk::web {

// The two halves of a request target, both still percent-encoded. A fragment is
// dropped; an absolute-form target ("http://host/p?q") gives its path and query.
struct RequestTarget {
  std::string path;
  std::string query;
};

[[nodiscard]] RequestTarget split_target(std::string_view target);
// The same for a target the caller gives away: cut down to its path where it
// is, the query put in `query` (whose room is reused).
void split_owned_target(std::string& target, std::string& query);

// Decodes %XX escapes (and '+' as a blank when `plus_as_space`).
using utils::percent_decode;

// A request path for routing: escapes decoded as `percent_decode` does, except
// an encoded slash ("%2F"), which stays as sent so it can never split a path
// segment (a route "/a/b" is not reached by "/a%2Fb").
[[nodiscard]] std::string decode_path(std::string_view raw_path);
// The same for a path the caller gives away: handed back itself when it decodes to itself.
[[nodiscard]] std::string decode_owned_path(std::string raw_path);

// Escapes every byte except ASCII letters, digits, "-._~" and those in `safe`.
using utils::percent_encode;

// Query string or url-encoded form body: '&'-separated pairs, '+' as blank,
// a pair without '=' has an empty value, empty pairs are skipped.
[[nodiscard]] Params parse_query(std::string_view query);

// The url-encoded form of `fields` (blank as '+'), inverse of `parse_query`.
[[nodiscard]] std::string encode_form(const Params& fields);

}  // namespace vesk::web
