#pragma once
// Answers of recent store reads, kept in this process so that a busy caller does not cost
// a trip to the store lane per request. An answer holds only while no write of this
// process has reached the store since its read began (Database::writes_finished), and
// for at most `ttl`, which bounds what a write of another process sharing the store can
// leave unseen. Safe from many threads and fibers: the lock is held only briefly.
//
// find() hands out a copy of the kept Value: a Value that is large to copy is kept
// behind a std::shared_ptr<const ...>, so a hit costs a reference count.

#include "host/runtime/mutex.hpp"
#include "host/store/database.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vesk::host::store {

// What the age of a kept answer is measured on: a clock that never goes back, so a
// change of the wall clock can neither keep an answer longer nor drop it early. Tests
// hand in one that moves only when they say.
using KeepClock = std::function<std::chrono::steady_clock::time_point()>;

[[nodiscard]] inline KeepClock steady_keep_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

template <class Value>
class RecentReads {
 public:
  static constexpr std::size_t kAnyBytes = std::numeric_limits<std::size_t>::max();

  // Keeps a reference: `database` must outlive this. At most `max_entries` answers are
  // kept, and at most `max_bytes` as keep() weighs them.
  RecentReads(const Database& database, std::chrono::seconds ttl, std::size_t max_entries,
              std::size_t max_bytes = kAnyBytes, KeepClock clock = steady_keep_clock())
      : database_(database), ttl_(ttl), max_entries_(max_entries), max_bytes_(max_bytes), clock_(std::move(clock)) {}

  // Read before the store is asked, and handed to `keep` with its answer.
  [[nodiscard]] std::uint64_t writes_before_read() const noexcept { return database_.writes_finished(); }

  [[nodiscard]] std::optional<Value> find(const std::string& key) const {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (!current_locked()) return std::nullopt;
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (now >= it->second.until) {
      erase_locked(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  // Keeps `value`, read after `writes_before` was taken, unless a write has come since.
  // `bytes`: what the value holds beyond its key, counted against max_bytes; a value
  // larger than that alone is not kept.
  void keep(const std::string& key, Value value, std::uint64_t writes_before, std::size_t bytes = 0) const {
    const auto until = clock_() + ttl_;
    std::lock_guard lock(mutex_);
    (void)current_locked();
    if (writes_before != generation_ || bytes > max_bytes_) return;
    if (const auto it = entries_.find(key); it != entries_.end()) erase_locked(it);
    // Bounded: the entries go all at once rather than one by one.
    if (entries_.size() >= max_entries_ || bytes > max_bytes_ - bytes_) clear_locked();
    entries_.emplace(key, Entry{std::move(value), until, bytes});
    bytes_ += bytes;
  }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    Value value;
    TimePoint until;
    std::size_t bytes;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  // Whether the entries were read since the last write; when not, they all go.
  bool current_locked() const VESK_REQUIRES(mutex_) {
    const std::uint64_t writes = database_.writes_finished();
    if (writes == generation_) return true;
    clear_locked();
    generation_ = writes;
    return false;
  }

  void erase_locked(typename Entries::iterator it) const VESK_REQUIRES(mutex_) {
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }

  void clear_locked() const VESK_REQUIRES(mutex_) {
    entries_.clear();
    bytes_ = 0;
  }

  const Database& database_;
  std::chrono::seconds ttl_;
  std::size_t max_entries_;
  std::size_t max_bytes_;
  KeepClock clock_;
  mutable host::runtime::ThreadMutex mutex_;
  // Every entry was read with no write between its start and generation_.
  mutable std::uint64_t generation_ VESK_GUARDED_BY(mutex_) = 0;
  mutable Entries entries_ VESK_GUARDED_BY(mutex_);
  mutable std::size_t bytes_ VESK_GUARDED_BY(mutex_) = 0;
};

}  // namespace vesk::host::store
