#pragma once
// What is done at most once a period whatever the number of threads asking
// (a log line of refusals, a fresh reading of the disk's room): the first
// caller past the period does it, the others skip it. No lock.

#include <atomic>
#include <chrono>
#include <cstddef>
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

// Refusals told at most once a period, each line with how many were refused
// since the last one: a bound that stays full is one line per period, not
// one per caller.
class RefusalTally {
 public:
  explicit RefusalTally(RateGate::Clock::duration every) noexcept : gate_(every) {}

  // Counts one refusal; how many since the last line when one is due now
  // (this one included), else 0.
  [[nodiscard]] std::size_t count() noexcept {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return gate_.due() ? refused_.exchange(0, std::memory_order_relaxed) : 0;
  }
  // The next one is told at once (a new cause).
  void open() noexcept { gate_.open(); }

 private:
  RateGate gate_;
  std::atomic<std::size_t> refused_{0};
};

}  // namespace vesk::host::runtime
