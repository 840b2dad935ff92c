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

}  // namespace

void warn_of_retired_settings(const ConfigService& config) {
  for (const Retired& setting : kRetired) {
    if (config.get_string(std::string(setting.name)).empty()) continue;
    logger("config")->warn("{} is no longer read and has no effect: {}; remove it", setting.name, setting.replaced_by);
  }
}

}  // namespace vesk::host
