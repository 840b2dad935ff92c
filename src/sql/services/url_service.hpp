#pragma once
// Text operations around a database configuration: the URL that is tested and
// stored, its re-encoding before use, and the configuration hash under which a
// user's connection is stored and found again. Pure functions, safe on any thread.

#include "sql/requests/sql_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::sql::services {

// The parts of a URL that name a connection; all absent when the URL cannot be
// split or its port cannot be read.
struct UrlHashParts {
  std::optional<std::string> driver;  // the scheme, lower case ("" without one)
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> username;  // percent-decoded
  std::optional<std::string> database;  // the path without its leading "/"s

  friend bool operator==(const UrlHashParts&, const UrlHashParts&) = default;
};

class SqlUrlService {
 public:
  // The credential percent-encoded for the user information of a URL: only
  // ASCII letters, digits and "-._~" stay; absent or empty gives "".
  [[nodiscard]] static std::string encode_credentials(const std::optional<std::string>& credential);

  // The URL with its user name and password (decoded first, so encoding twice
  // changes nothing) percent-encoded; the URL unchanged when it has no
  // credentials, cannot be split or has an unreadable port. Never fails.
  [[nodiscard]] static std::string encode_url_credentials(std::string_view url);

  // The stored connection URL of a configuration, password included.
  [[nodiscard]] static std::string build_url_from_config(const requests::SqlConfig& configuration);

  // encode_url_credentials: what a statement connects with. It masks nothing.
  [[nodiscard]] static std::string build_safe_url(std::string_view url);

  [[nodiscard]] static UrlHashParts parse_url_for_hash(std::string_view url);

  // `identifier` when non-empty, else driver:host:port:username:database (a
  // missing part as "None"). Password, extra settings and query never count.
  [[nodiscard]] static std::string build_configuration_hash(const requests::SqlConfig& configuration);
};

// The URL as it may be shown: its password, and a "password" or "sslpassword"
// connection option, replaced by "***". A URL that cannot be split is shown as
// "***" whole, since where its password lies is unknown.
[[nodiscard]] std::string mask_url_password(std::string_view url);

}  // namespace vesk::sql::services
