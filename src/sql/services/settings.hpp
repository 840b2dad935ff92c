#pragma once
// Time limits of the SQL plugin's database work, read once at start.

#include <chrono>

namespace vesk::host {
class ConfigService;
}  // namespace vesk::host

namespace vesk::sql::services {

struct SqlSettings {
  // How long opening a database connection may take (fixed).
  std::chrono::seconds connect_timeout{10};
  // How long one statement may run: VESK_SQL_STATEMENT_TIMEOUT seconds, default 60.
  std::chrono::seconds statement_timeout{60};

  // Fails naming the setting when its value is not a positive whole number.
  [[nodiscard]] static SqlSettings from_config(const host::ConfigService& config);
};

}  // namespace vesk::sql::services
