#include "sql/requests/sql_config.hpp"

#include "record/errors.hpp"
#include "record/typed_record.hpp"
#include "sql/services/url_split.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace vesk::sql::requests {
namespace {

void validate_config(const SqlConfig& config) {
  if (config.has_url()) {
    services::SplitUrl parts;
    try {
      parts = services::split_url(*config.url);
    } catch (const services::UrlSplitError& e) {
      throw record::ValueError(e.what());
    }
    if (parts.scheme.empty()) throw record::ValueError("Database URL must include a protocol (e.g., postgresql://)");
    if (!parts.hostname) throw record::ValueError("Database URL must include a hostname");
    return;
  }
  const std::pair<std::string_view, bool> fields[] = {
      {"host", config.host.has_value()},         {"port", config.port.has_value()},
      {"database", config.database.has_value()}, {"username", config.username.has_value()},
      {"password", config.password.has_value()}, {"driver", config.driver.has_value()},
  };
  std::string missing;
  for (const auto& [name, present] : fields) {
    if (present) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) {
    throw record::ValueError("When 'url' is not provided, the following fields are required: " + missing);
  }
}

using record::defaults_to_null;

}  // namespace

const record::RecordType& SqlConfig::record_type() {
  static const auto type =
      record::Record<SqlConfig>("SqlConfig")
          .description(
              "Configuration for SQL database connection.\n\n"
              "Either provide a complete `url` or all individual connection parameters.")
          .field(&SqlConfig::url, "url",
                 defaults_to_null("The full URL to the database. Must include the protocol and hostname. If this field "
                                "is set, the other fields will be ignored."))
          .field(&SqlConfig::host, "host",
                 defaults_to_null("The hostname of the database. Must be set if `url` is not set."))
          .field(&SqlConfig::port, "port",
                 defaults_to_null("The port of the database. Must be set if `url` is not set."))
          .field(&SqlConfig::database, "database",
                 defaults_to_null("The name of the database. Must be set if `url` is not set."))
          .field(&SqlConfig::username, "username",
                 defaults_to_null("The username of the database. Must be set if `url` is not set."))
          .field(&SqlConfig::password, "password",
                 defaults_to_null("The password of the database. Must be set if `url` is not set."))
          .field(&SqlConfig::driver, "driver",
                 defaults_to_null("The kind of database, written as the scheme of its connection URL: `postgresql`, "
                                "`mysql` or `mariadb`, optionally followed by `+` and a driver name (for example "
                                "`postgresql+psycopg2`; the driver name selects nothing more). Must be set if `url` "
                                "is not set."))
          .field(&SqlConfig::identifier, "identifier",
                 defaults_to_null("Custom identifier of the integration. If provided, it will be used to identify the "
                                "integration in the database."))
          .field(&SqlConfig::extra_config, "extra_config",
                 defaults_to_null("Extra configuration for the database. Includes parameters like sslmode, etc."))
          .check(validate_config)
          .build();
  return *type;
}

SqlConfig parse_sql_config(const json::Value& configuration) { return record::from_json<SqlConfig>(configuration); }

}  // namespace vesk::sql::requests
