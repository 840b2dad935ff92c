#pragma once
// Holds a carrier's thread until opened, so a test can fill what is behind
// it (an executor's queue, the jobs a transport hands on). The hold is a
// plain thread's wait on purpose: the carrier must stay taken. It ends after
// minutes whatever happens, so a test that goes wrong fails rather than hangs.

#include "fakes/hang_guard.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace vesk::testing {

class CarrierGate {
 public:
  // The job that holds its carrier.
  std::function<void()> blocker() {
    return [this] {
      std::unique_lock lock(mutex_);
      blocked_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, vesk::testing::kHangGuard, [&] { return open_; });
    };
  }
  // Whether the blocker holds its carrier, within the hang guard.
  [[nodiscard]] bool wait_until_blocked() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vesk::testing::kHangGuard, [&] { return blocked_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool blocked_ = false;
  bool open_ = false;
};

}  // namespace vesk::testing
