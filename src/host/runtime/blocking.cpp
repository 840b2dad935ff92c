#include "host/runtime/blocking.hpp"

#include "host/config_service.hpp"
#include "host/runtime/blocking_lane.hpp"
#include "host/runtime/load_shedding.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::host::runtime {
namespace {

struct LaneSpec {
  Lane lane;
  const char* name;
  const char* what;
  const char* setting;
  std::size_t threads;
  BlockingLane::WhenFull when_full;
};

// The store lane never refuses: its calls are short and every request's key
// check is one, so beyond its threads they wait (as they would for one of the
// store's connections). Its default covers the store's connections and the
// cache's at once. The lanes that carry requests' work have their threads
// taken by keys in turns: one key's statements that run for minutes on its
// own databases, or its long sandbox runs and conversions, would otherwise
// hold the threads every other key's work needs; and a job past the threads
// waits for the next that frees rather than be refused and asked again.
constexpr std::array<LaneSpec, 6> kLanes{{
    {Lane::store, "store", "store and cache calls", "VESK_LANE_STORE_THREADS", 32, BlockingLane::WhenFull::wait},
    {Lane::sql, "sql", "SQL statements", "VESK_LANE_SQL_THREADS", 32, BlockingLane::WhenFull::take_turns},
    {Lane::sandbox, "sandbox", "sandbox runs", "VESK_LANE_SANDBOX_THREADS", 16, BlockingLane::WhenFull::take_turns},
    {Lane::conversion, "conversion", "document conversions", "VESK_LANE_CONVERSION_THREADS", 16,
     BlockingLane::WhenFull::take_turns},
    {Lane::general, "general", "blocking calls", "VESK_LANE_GENERAL_THREADS", 32,
     BlockingLane::WhenFull::take_turns},
    {Lane::spool, "spool", "spool reads and writes", "VESK_LANE_SPOOL_THREADS", 8, BlockingLane::WhenFull::wait},
}};

constexpr bool in_lane_order() {
  for (std::size_t i = 0; i < kLanes.size(); ++i) {
    if (static_cast<std::size_t>(kLanes[i].lane) != i) return false;
  }
  return true;
}
static_assert(in_lane_order(), "kLanes is indexed by Lane");

// Where a lane taken in turns lists its bound and refusals (the store and
// spool lanes never refuse).
std::optional<ShedAt> shedding_point_of(Lane lane) {
  switch (lane) {
    case Lane::sql:
      return ShedAt::sql_lane;
    case Lane::sandbox:
      return ShedAt::sandbox_lane;
    case Lane::conversion:
      return ShedAt::conversion_lane;
    case Lane::general:
      return ShedAt::general_lane;
    case Lane::store:
    case Lane::spool:
      break;
  }
  return std::nullopt;
}

}  // namespace

BlockingLane& blocking_lane(Lane lane) {
  // Never destroyed: their threads may still be finishing a job at exit.
  static const std::array<BlockingLane*, kLanes.size()> lanes = [] {
    std::array<BlockingLane*, kLanes.size()> made{};
    for (std::size_t i = 0; i < kLanes.size(); ++i) {
      const LaneSpec& spec = kLanes[i];
      made[i] = new BlockingLane(spec.name, spec.what, spec.threads, spec.when_full, shedding_point_of(spec.lane));
    }
    return made;
  }();
  return *lanes.at(static_cast<std::size_t>(lane));
}

void run_off_carrier(Lane lane, const std::function<void()>& job) { blocking_lane(lane).run(job); }

void set_lane_threads(Lane lane, std::size_t threads) { blocking_lane(lane).set_threads(threads); }

std::size_t default_lane_threads(Lane lane) { return kLanes.at(static_cast<std::size_t>(lane)).threads; }

void configure_lanes(const ConfigService& config) {
  for (const LaneSpec& spec : kLanes) {
    const long threads = config.get_int(spec.setting, static_cast<long>(spec.threads));
    if (threads <= 0) {
      throw std::invalid_argument(std::string("setting ") + spec.setting + " must be a positive integer");
    }
    set_lane_threads(spec.lane, static_cast<std::size_t>(threads));
  }
}

}  // namespace vesk::host::runtime
