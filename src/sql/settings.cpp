#include "sql/settings.hpp"

#include "host/config_service.hpp"
#include "sql/constants.hpp"

#include <stdexcept>
#include <string>

namespace vesk::sql {
namespace {

long positive(const host::ConfigService& config, std::string_view name, long default_value) {
  const std::string key(name);
  const long value = config.get_int(key, default_value);
  if (value <= 0) throw std::invalid_argument(key + " must be a positive whole number");
  return value;
}

}  // namespace

SqlSettings SqlSettings::from_config(const host::ConfigService& config) {
  SqlSettings settings;
  settings.statement_timeout =
      std::chrono::seconds(positive(config, kStatementTimeoutSetting, settings.statement_timeout.count()));
  settings.max_result_bytes = static_cast<std::size_t>(
      positive(config, kMaxResultBytesSetting, static_cast<long>(settings.max_result_bytes)));
  settings.allow_loopback = config.get_bool(std::string(kAllowLoopbackSetting), false);
  settings.pool_size =
      static_cast<std::size_t>(positive(config, kPoolSizeSetting, static_cast<long>(settings.pool_size)));
  settings.pool_idle = std::chrono::seconds(positive(config, kPoolIdleSetting, settings.pool_idle.count()));
  settings.max_connections = static_cast<std::size_t>(
      positive(config, kMaxConnectionsSetting, static_cast<long>(settings.max_connections)));
  return settings;
}

}  // namespace vesk::sql
