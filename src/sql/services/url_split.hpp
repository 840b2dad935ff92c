#pragma once
// Splitting of database URLs into their parts. The configuration hash and the
// stored connection URL both depend on where each part ends, so these rules are
// fixed and exact (they match the splitting of the platform's other services):
// a change here renames stored connections.

#include "utils/percent_encoding.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::sql::services {

// A URL that cannot be split (unbalanced brackets, a bracketed host that is no
// IPv6 address) or whose port cannot be read.
class UrlSplitError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct SplitUrl {
  std::string scheme;  // lower case; empty when the URL has none
  bool has_netloc = false;
  std::string netloc;
  std::string path;
  std::string query;
  std::string fragment;
  // As written (still percent-encoded); absent without "@" (and the password
  // without ":" in the user information).
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;  // lower case, without brackets; absent when empty
  std::optional<std::string> port;      // as written; absent when empty
};

// Throws UrlSplitError.
[[nodiscard]] SplitUrl split_url(std::string_view url);

// The port as a number (ASCII digits, 0 to 65535); absent when the URL has none.
// Throws UrlSplitError for any other port text.
[[nodiscard]] std::optional<std::int64_t> read_port(const SplitUrl& url);

// Each "%" with two hexadecimal digits is one byte, the bytes are read as UTF-8
// (U+FFFD where they are not), everything else ("+" included) stays.
using utils::percent_decode;

}  // namespace vesk::sql::services
