#pragma once
// The embedded-mode cache: in-process, thread-safe, expiring and bounded in
// memory. Keys are spread over independently locked shards so that many
// worker threads rarely wait for one another.

#include "host/cache/cache_service.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::host {

struct MemoryCacheOptions {
  // Upper bound on the memory held: keys, values and per-entry bookkeeping.
  // When a write goes over it, the least recently used entries are dropped.
  // Default 256 MiB (setting VESK_CACHE_MAX_BYTES).
  std::size_t max_bytes = std::size_t{256} << 20;
  // Number of independently locked shards; at least 1.
  std::size_t shards = 64;
  // Time source for expiry; empty means std::chrono::steady_clock::now.
  // Tests hand in a clock they move by hand.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class MemoryCache final : public CacheService {
 public:
  explicit MemoryCache(MemoryCacheOptions options = {});
  ~MemoryCache() override;
  MemoryCache(const MemoryCache&) = delete;
  MemoryCache& operator=(const MemoryCache&) = delete;

  [[nodiscard]] std::optional<std::string> get(const std::string& key) override;
  // Throws CacheError when one entry alone would exceed the byte budget; the
  // previous value of the key is then left as it was.
  void set(const std::string& key, std::string_view value,
           std::optional<std::chrono::seconds> ttl = std::nullopt) override;
  bool remove(const std::string& key) override;
  [[nodiscard]] std::optional<std::string> get_and_delete(const std::string& key) override;
  // Throws CacheError like set, whether or not the entry holds `expected`.
  [[nodiscard]] bool compare_and_set(const std::string& key, std::optional<std::string_view> expected,
                                     std::string_view value,
                                     std::optional<std::chrono::seconds> ttl = std::nullopt) override;

  // Bytes charged against the budget right now. Between two writes of
  // different threads it may briefly exceed the budget by what those writes
  // are adding.
  [[nodiscard]] std::size_t bytes_used() const noexcept;
  // Entries held, including expired ones not swept yet.
  [[nodiscard]] std::size_t entry_count() const;
  // What one entry is charged: its key, its value and a fixed estimate of the
  // bookkeeping around them.
  [[nodiscard]] static std::size_t entry_charge(std::size_t key_size, std::size_t value_size) noexcept;

 private:
  struct Shard;
  using TimePoint = std::chrono::steady_clock::time_point;
  // A value ready to be stored, prepared before any lock is taken.
  struct Pending {
    std::string value;
    std::size_t charge = 0;
    TimePoint expires_at;
  };

  [[nodiscard]] Pending prepare(const std::string& key, std::string_view value,
                                std::optional<std::chrono::seconds> ttl, TimePoint t) const;
  // Stores under the shard's lock, which the caller holds.
  void store_locked(Shard& shard, const std::string& key, Pending pending, TimePoint t);

  [[nodiscard]] TimePoint now() const;
  [[nodiscard]] Shard& shard_for(const std::string& key) const;
  void evict_from_other_shards(const Shard& written);

  MemoryCacheOptions options_;
  std::size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::size_t> bytes_used_{0};
};

}  // namespace vesk::host
