#pragma once
// A blocking lane made full for a test: its bound is set to one thread, and
// a job holds that thread until the holder goes out of scope, when the job
// ends and the lane's bound is put back. On a lane taken in turns another
// job of no key waits behind it, as many as a key may. Calls to the lane of
// no key meanwhile meet a full lane.

#include "fakes/comes_true.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/blocking_lane.hpp"
#include "host/runtime/executor.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vesk::fakes {

class HeldLane {
 public:
  explicit HeldLane(host::runtime::Lane lane)
      : lane_(lane), saved_(host::runtime::blocking_lane(lane).threads_limit()) {
    host::runtime::set_lane_threads(lane_, 1);
    holder_ = executor_.submit([this] {
      host::runtime::run_blocking(lane_, [this] {
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
      });
      return 0;
    });
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return holding_; });
    }
    auto& held = host::runtime::blocking_lane(lane_);
    if (!held.takes_turns()) return;
    waiting_ = executor_.submit([this] {
      host::runtime::run_blocking(lane_, [] {});
      return 0;
    });
    (void)vesk::testing::comes_true([&held] { return held.admitted() >= 2; });
  }

  ~HeldLane() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    (void)holder_.get();
    if (waiting_.valid()) (void)waiting_.get();
    host::runtime::set_lane_threads(lane_, saved_);
  }

  HeldLane(const HeldLane&) = delete;
  HeldLane& operator=(const HeldLane&) = delete;

 private:
  host::runtime::Lane lane_;
  std::size_t saved_;
  host::runtime::Executor executor_{1};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  host::runtime::Future<int> holder_;
  host::runtime::Future<int> waiting_;
};

}  // namespace vesk::fakes
