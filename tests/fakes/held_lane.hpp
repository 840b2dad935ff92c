#pragma once
// A blocking lane made full for a test: its bound is set to one thread, a job
// of no key holds that thread and, but on a lane that waits, a job of a key
// of its own holds the unit of the reserve past it, until the holder goes out
// of scope, when the jobs end and the lane's bound is put back. On a lane
// taken in turns another job waits behind them, as many as an owner may: of
// no key, or of the client key `room_of` names. Calls of that owner to the
// lane meanwhile are refused at once; others' wait their turn.

#include "fakes/comes_true.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/blocking_lane.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_context.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

namespace vesk::fakes {

class HeldLane {
 public:
  explicit HeldLane(host::runtime::Lane lane, std::string room_of = {})
      : lane_(lane), saved_(host::runtime::blocking_lane(lane).threads_limit()) {
    host::runtime::set_lane_threads(lane_, 1);
    holder_ = executor_.submit([this] {
      hold();
      return 0;
    });
    wait_holding(1);
    auto& held = host::runtime::blocking_lane(lane_);
    // A lane that waits has no reserve: a second job would wait behind the first.
    if (held.when_full() == host::runtime::BlockingLane::WhenFull::wait) return;
    reserve_holder_ = executor_.submit([this] {
      const host::runtime::ContextScope scope(
          host::runtime::WorkContext{nullptr, host::runtime::MemoryBudget::owner_of("held-lane", ""), nullptr});
      hold();
      return 0;
    });
    wait_holding(2);
    if (!held.takes_turns()) return;
    waiting_ = executor_.submit([this, room_of = std::move(room_of)] {
      const host::runtime::ContextScope scope(host::runtime::WorkContext{
          nullptr, room_of.empty() ? host::runtime::MemoryOwner{} : host::runtime::MemoryBudget::owner_of(room_of, ""),
          nullptr});
      host::runtime::run_blocking(lane_, [] {});
      return 0;
    });
    (void)vesk::testing::comes_true([&held] { return held.admitted() >= 3; });
  }

  ~HeldLane() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    (void)holder_.get();
    if (reserve_holder_.valid()) (void)reserve_holder_.get();
    if (waiting_.valid()) (void)waiting_.get();
    host::runtime::set_lane_threads(lane_, saved_);
  }

  HeldLane(const HeldLane&) = delete;
  HeldLane& operator=(const HeldLane&) = delete;

 private:
  void hold() {
    host::runtime::run_blocking(lane_, [this] {
      std::unique_lock lock(mutex_);
      ++holding_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
  }
  void wait_holding(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_ >= count; });
  }

  host::runtime::Lane lane_;
  std::size_t saved_;
  host::runtime::Executor executor_{1};
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool released_ = false;
  host::runtime::Future<int> holder_;
  host::runtime::Future<int> reserve_holder_;
  host::runtime::Future<int> waiting_;
};

}  // namespace vesk::fakes
