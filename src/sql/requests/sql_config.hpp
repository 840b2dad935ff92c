#pragma once
// The custom configuration a user submits to connect a database: one URL, or
// the six connection fields. Building it checks that one of the two forms is
// complete; the connection itself is tested later, by the plugin.

#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::record {
class RecordType;
}  // namespace vesk::record

namespace vesk::sql::requests {

struct SqlConfig {
  std::optional<std::string> url;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> database;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> driver;
  std::optional<std::string> identifier;
  std::optional<json::Object> extra_config;

  // The URL form: a non-empty `url`; then only `url` and `identifier` count.
  [[nodiscard]] bool has_url() const noexcept { return url && !url->empty(); }

  static const record::RecordType& record_type();
};

// Validates `configuration` as a SqlConfig; throws record::ValidationError
// (422) naming what is wrong.
[[nodiscard]] SqlConfig parse_sql_config(const json::Value& configuration);

}  // namespace vesk::sql::requests
