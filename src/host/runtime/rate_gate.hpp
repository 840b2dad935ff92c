#pragma once
// What is done at most once a period whatever the number of threads asking
// (a log line of refusals, a fresh reading of the disk's room): the first
// caller past the period does it, the others skip it. No lock.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vesk::host::runtime {

class RateGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateGate(Clock::duration every) noexcept : every_(every.count()) {}

  // True for the one caller that may do it now: the first ever, or the
  // first a period after the last.
  [[nodiscard]] bool due() noexcept {
    const auto now = Clock::now().time_since_epoch().count();
    std::int64_t then = last_.load(std::memory_order_relaxed);
    if (then != 0 && now - then < every_) return false;
    return last_.compare_exchange_strong(then, now, std::memory_order_relaxed);
  }
  // The next due() is true, as if the period had passed (a new cause to tell).
  void open() noexcept { last_.store(0, std::memory_order_relaxed); }

 private:
  const Clock::rep every_;
  std::atomic<Clock::rep> last_{0};
};

}  // namespace vesk::host::runtime
