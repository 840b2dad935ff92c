#include "sql/services/settings.hpp"

#include "host/config_service.hpp"
#include "sql/constants.hpp"

#include <stdexcept>
#include <string>

namespace vesk::sql::services {

SqlSettings SqlSettings::from_config(const host::ConfigService& config) {
  SqlSettings settings;
  const std::string key(kStatementTimeoutSetting);
  const long seconds = config.get_int(key, settings.statement_timeout.count());
  if (seconds <= 0) throw std::invalid_argument(key + " must be a positive number of seconds");
  settings.statement_timeout = std::chrono::seconds(seconds);
  return settings;
}

}  // namespace vesk::sql::services
