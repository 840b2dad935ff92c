#pragma once
// Outbound transfers that found no free descriptor, waiting to be started
// again. They leave in the order they first came: one that tried again and
// still found none goes back to the place it had, ahead of later ones. Each
// has a deadline, after which it leaves the line to fail. Safe from any thread.

#include "host/runtime/mutex.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::http {

template <class Item>
class DescriptorWaitList {
 public:
  using Clock = std::chrono::steady_clock;
  // A place in the line; places are handed out in rising order, from 1.
  using Place = std::uint64_t;

  // The place behind every one handed out so far: taken once per item, on
  // its first wait, and given back to `add` on every later one.
  [[nodiscard]] Place next_place() {
    std::lock_guard lock(mutex_);
    return ++issued_;
  }

  void add(Place place, Clock::time_point deadline, Item item) {
    std::lock_guard lock(mutex_);
    waiting_.insert_or_assign(place, Entry{deadline, std::move(item)});
    size_.store(waiting_.size(), std::memory_order_relaxed);
  }

  // The item with the first place, taken out of the line. Asked at the end
  // of every transfer, so an empty line answers without the lock.
  [[nodiscard]] std::optional<Item> take_first() {
    if (empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return std::nullopt;
    auto first = waiting_.begin();
    Item item = std::move(first->second.item);
    waiting_.erase(first);
    size_.store(waiting_.size(), std::memory_order_relaxed);
    return item;
  }

  // Every item whose deadline is `now` or earlier, in line order, taken out.
  [[nodiscard]] std::vector<Item> take_expired(Clock::time_point now) {
    std::vector<Item> expired;
    std::lock_guard lock(mutex_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second.deadline > now) {
        ++it;
        continue;
      }
      expired.push_back(std::move(it->second.item));
      it = waiting_.erase(it);
    }
    size_.store(waiting_.size(), std::memory_order_relaxed);
    return expired;
  }

  // A glance: an item added on another thread at this moment may not show yet.
  [[nodiscard]] bool empty() const { return size_.load(std::memory_order_relaxed) == 0; }

 private:
  struct Entry {
    Clock::time_point deadline;
    Item item;
  };

  host::runtime::ThreadMutex mutex_;
  Place issued_ VESK_GUARDED_BY(mutex_) = 0;
  std::map<Place, Entry> waiting_ VESK_GUARDED_BY(mutex_);
  std::atomic<std::size_t> size_{0};  // waiting_.size(), readable without the lock
};

}  // namespace vesk::http
