#include "host/runtime/semaphore.hpp"

#include <algorithm>

namespace vesk::host::runtime {

bool Semaphore::acquire(const StopCheck& stop, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (count_ > 0) {
      --count_;
      return true;
    }
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return false;
    if (stop) {
      lock.unlock();
      const bool stopped = stop();
      lock.lock();
      if (stopped) return false;
      if (count_ > 0) continue;
    }
    auto wake = now + kStopPoll;
    if (deadline) wake = std::min(wake, *deadline);
    if (!stop && !deadline) {
      while (count_ == 0) changed_.wait(lock);
    } else {
      changed_.wait_until(lock, wake);
    }
  }
}

void Semaphore::release(std::size_t units) {
  {
    std::lock_guard lock(mutex_);
    count_ += units;
  }
  if (units == 1) {
    changed_.notify_one();
  } else {
    changed_.notify_all();
  }
}

bool pause_until(Semaphore::Clock::time_point until, const StopCheck& stop) {
  // Nobody releases it: only the time or the stop ends the wait.
  Semaphore never(0);
  (void)never.acquire(stop, until);
  return !(stop && stop());
}

}  // namespace vesk::host::runtime
