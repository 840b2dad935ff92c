#include "host/retired_settings.hpp"

#include "host/config_service.hpp"
#include "host/logging.hpp"

#include <string>
#include <string_view>

namespace vesk::host {
namespace {

struct Retired {
  std::string_view name;
  std::string_view replaced_by;
};

constexpr Retired kRetired[] = {
    {"VESK_MAX_PAGES_PER_WALK",
     "a walk that keeps what it reads is capped by VESK_MAX_ITEMS_PER_WALK, one that only counts by "
     "VESK_MAX_BYTES_PER_COUNTING_WALK and the request's deadline (VESK_REQUEST_TIMEOUT_SECONDS)"},
    {"VESK_BLOCKING_THREADS",
     "blocking work runs on a lane of its kind, each with its own threads: VESK_LANE_STORE_THREADS, "
     "VESK_LANE_SQL_THREADS, VESK_LANE_SANDBOX_THREADS, VESK_LANE_CONVERSION_THREADS and "
     "VESK_LANE_GENERAL_THREADS"},
};

struct Renamed {
  std::string_view name;
  std::string_view old_name;
};

constexpr Renamed kRenamed[] = {
    // No thread of its own reads the sockets: idle carriers poll them, a
    // socket share at a time.
    {"VESK_HTTP_SOCKET_SHARES", "VESK_HTTP_IO_THREADS"},
};

bool is_set(const ConfigService& config, std::string_view name) {
  return !config.get_string(std::string(name)).empty();
}

}  // namespace

void warn_of_retired_settings(const ConfigService& config) {
  for (const Retired& setting : kRetired) {
    if (!is_set(config, setting.name)) continue;
    logger("config")->warn("{} is no longer read and has no effect: {}; remove it", setting.name, setting.replaced_by);
  }
  for (const Renamed& setting : kRenamed) {
    if (!is_set(config, setting.old_name)) continue;
    if (is_set(config, setting.name)) {
      logger("config")->warn("{} is ignored: {}, its new name, is set too; remove it", setting.old_name, setting.name);
    } else {
      logger("config")->warn("{} is now called {} and still read under its old name; rename it", setting.old_name,
                             setting.name);
    }
  }
}

std::string setting_name_in_use(const ConfigService& config, std::string_view name) {
  for (const Renamed& setting : kRenamed) {
    if (setting.name == name && !is_set(config, name) && is_set(config, setting.old_name)) {
      return std::string(setting.old_name);
    }
  }
  return std::string(name);
}

}  // namespace vesk::host
