#pragma once
// Counts the calls a fake service is inside at once and in all, and when they
// arrived: what a test or benchmark of request bounds reads off the service.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace vesk::fakes {

class CallCounter {
 public:
  using Clock = std::chrono::steady_clock;

  // At the start and the end of each call's answer.
  void enter() {
    ++calls_;
    {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(Clock::now());
    }
    const int now = ++inside_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --inside_; }

  void reset() {
    peak_ = 0;
    calls_ = 0;
    std::lock_guard lock(mutex_);
    arrivals_.clear();
  }

  [[nodiscard]] int calls() const { return calls_.load(); }
  // The calls inside now.
  [[nodiscard]] int inside() const { return inside_.load(); }
  // The most calls inside at once.
  [[nodiscard]] int peak() const { return peak_.load(); }
  [[nodiscard]] int arrived_after(Clock::time_point moment) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(arrivals_.begin(), arrivals_.end(), [&](auto at) { return at > moment; }));
  }
  [[nodiscard]] Clock::time_point last_arrival() const {
    std::lock_guard lock(mutex_);
    return arrivals_.empty() ? Clock::time_point{} : arrivals_.back();
  }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> peak_{0};
  std::atomic<int> calls_{0};
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
};

}  // namespace vesk::fakes
