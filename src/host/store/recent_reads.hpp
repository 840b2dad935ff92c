#pragma once
// Answers of recent store reads, kept in this process so that a busy caller does not cost
// a trip to the store lane per request. An answer holds only while no write of this
// process has reached the store since its read began (Database::writes_finished), and
// for at most `ttl`, which bounds what a write of another process sharing the store can
// leave unseen. Safe from many threads and fibers: the lock is held only briefly.

#include "host/runtime/mutex.hpp"
#include "host/store/database.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vesk::host::store {

template <class Value>
class RecentReads {
 public:
  // Keeps a reference: `database` must outlive this.
  RecentReads(const Database& database, std::chrono::seconds ttl, std::size_t max_entries)
      : database_(database), ttl_(ttl), max_entries_(max_entries) {}

  // Read before the store is asked, and handed to `keep` with its answer.
  [[nodiscard]] std::uint64_t writes_before_read() const noexcept { return database_.writes_finished(); }

  [[nodiscard]] std::optional<Value> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (!current_locked()) return std::nullopt;
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (Clock::now() >= it->second.until) {
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }

  // Keeps `value`, read after `writes_before` was taken, unless a write has come since.
  void keep(const std::string& key, Value value, std::uint64_t writes_before) const {
    std::lock_guard lock(mutex_);
    (void)current_locked();
    if (writes_before != generation_) return;
    // Bounded: the entries go all at once rather than one by one.
    if (entries_.size() >= max_entries_) entries_.clear();
    entries_.insert_or_assign(key, Entry{std::move(value), Clock::now() + ttl_});
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Value value;
    Clock::time_point until;
  };

  // Whether the entries were read since the last write; when not, they all go.
  bool current_locked() const VESK_REQUIRES(mutex_) {
    const std::uint64_t writes = database_.writes_finished();
    if (writes == generation_) return true;
    entries_.clear();
    generation_ = writes;
    return false;
  }

  const Database& database_;
  std::chrono::seconds ttl_;
  std::size_t max_entries_;
  mutable host::runtime::ThreadMutex mutex_;
  // Every entry was read with no write between its start and generation_.
  mutable std::uint64_t generation_ VESK_GUARDED_BY(mutex_) = 0;
  mutable std::unordered_map<std::string, Entry> entries_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::host::store
