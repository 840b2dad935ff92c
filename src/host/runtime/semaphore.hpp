#pragma once
// The one way fan-out work waits: for a permit of a credential, for the items of
// a fan-out to finish, for the pause a service asked for. Keeping every wait
// behind this one type keeps them all fiber-aware: a waiting fiber is
// suspended and its carrier runs other work meanwhile (a plain thread blocks).

#include "host/runtime/fiber.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/thread_safety.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

namespace vesk::host::runtime {

// Asked while waiting: true ends the wait early (the caller left).
using StopCheck = std::function<bool()>;

class Semaphore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Semaphore(std::size_t count) : count_(count) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes one unit. False, with nothing taken, when `stop` answers true or
  // `deadline` passes first. `stop` is asked at least every kStopPoll, since
  // what it watches (a socket) signals nothing by itself.
  [[nodiscard]] bool acquire(const StopCheck& stop, std::optional<Clock::time_point> deadline = std::nullopt);
  void release(std::size_t units = 1);

  static constexpr std::chrono::milliseconds kStopPoll{50};

 private:
  ThreadMutex mutex_;
  Condition changed_;
  std::size_t count_ VESK_GUARDED_BY(mutex_);
};

// Waits until `until`; false when `stop` ended the wait first.
[[nodiscard]] bool pause_until(Semaphore::Clock::time_point until, const StopCheck& stop);

}  // namespace vesk::host::runtime
