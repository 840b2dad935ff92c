#include "host/runtime/work_in_flight.hpp"

#include "host/runtime/native_mutex.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vesk::host::runtime {
namespace {

struct InFlight {
  std::array<std::atomic<std::size_t>, 2> counts{};
  // Guards nothing: the counts are atomic. Taken by an ending count before it
  // notifies, so a waiter between its look and its wait is not missed.
  NativeMutex mutex;
  std::condition_variable changed;

  [[nodiscard]] bool none() const noexcept {
    return counts[0].load() == 0 && counts[1].load() == 0;
  }
};

InFlight& in_flight() {
  static InFlight state;
  return state;
}

std::size_t index_of(WorkKind kind) noexcept { return static_cast<std::size_t>(kind); }

}  // namespace

void add_work_in_flight(WorkKind kind) noexcept { in_flight().counts[index_of(kind)].fetch_add(1); }

void end_work_in_flight(WorkKind kind) noexcept {
  auto& state = in_flight();
  if (state.counts[index_of(kind)].fetch_sub(1) != 1) return;
  // Taken and dropped so a waiter between its look and its wait is not missed.
  { const NativeLock lock(state.mutex); }
  state.changed.notify_all();
}

std::size_t work_in_flight(WorkKind kind) noexcept { return in_flight().counts[index_of(kind)].load(); }

bool wait_until_no_work_in_flight(Deadline until) {
  auto& state = in_flight();
  NativeLock lock(state.mutex);
  if (!until) {
    state.changed.wait(lock.native(), [&state] { return state.none(); });
    return true;
  }
  return state.changed.wait_until(lock.native(), until.when(), [&state] { return state.none(); });
}

}  // namespace vesk::host::runtime
