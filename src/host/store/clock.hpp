#pragma once
// Wall-clock source for stored times and token expiry; tests hand in their own.

#include <chrono>
#include <cstdint>
#include <functional>

namespace vesk::host::store {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

[[nodiscard]] inline Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

// Stored times are whole microseconds since the Unix epoch: portable across
// SQLite and PostgreSQL and ordered exactly.
[[nodiscard]] inline std::int64_t to_micros(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
[[nodiscard]] inline TimePoint from_micros(std::int64_t us) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(us)));
}

}  // namespace vesk::host::store
