#include "host/cache/memory_cache.hpp"

#include "host/runtime/mutex.hpp"

#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace vesk::host {
namespace {

using Clock = std::chrono::steady_clock;

// A rough figure for the hash node, the list links and the expiry index node
// that surround each key and value; it keeps the budget honest for caches of
// many small entries.
constexpr std::size_t kEntryOverhead = 192;

}  // namespace

// One lock domain. Entries sit in a hash map whose nodes never move, so the
// recency list and the expiry index can point straight at them. The expiry
// index keeps the soonest deadline first, which makes sweeping on every write
// cost only the entries that actually expired.
struct alignas(64) MemoryCache::Shard {
  struct Entry {
    std::string value;
    std::size_t charge = 0;
    TimePoint expires_at = TimePoint::max();  // max: never
    std::multimap<TimePoint, Entry*>::iterator expiry;  // valid only when expiring
    const std::string* key = nullptr;
    Entry* newer = nullptr;
    Entry* older = nullptr;
  };
  using Map = std::unordered_map<std::string, Entry>;

  host::runtime::ThreadMutex mutex;
  Map entries VESK_GUARDED_BY(mutex);
  std::multimap<TimePoint, Entry*> expiries VESK_GUARDED_BY(mutex);
  Entry* newest VESK_GUARDED_BY(mutex) = nullptr;
  Entry* oldest VESK_GUARDED_BY(mutex) = nullptr;

  void link_newest(Entry* e) noexcept VESK_REQUIRES(mutex) {
    e->older = newest;
    e->newer = nullptr;
    if (newest) newest->newer = e;
    newest = e;
    if (!oldest) oldest = e;
  }

  void unlink(Entry* e) noexcept VESK_REQUIRES(mutex) {
    (e->newer ? e->newer->older : newest) = e->older;
    (e->older ? e->older->newer : oldest) = e->newer;
    e->newer = e->older = nullptr;
  }

  void touch(Entry* e) noexcept VESK_REQUIRES(mutex) {
    if (newest == e) return;
    unlink(e);
    link_newest(e);
  }

  // Drops the entry and answers the bytes it was charged.
  std::size_t erase(Map::iterator it) noexcept VESK_REQUIRES(mutex) {
    Entry& e = it->second;
    const std::size_t charge = e.charge;
    unlink(&e);
    if (e.expires_at != TimePoint::max()) expiries.erase(e.expiry);
    entries.erase(it);
    return charge;
  }

  std::size_t erase(Entry* e) noexcept VESK_REQUIRES(mutex) { return erase(entries.find(*e->key)); }

  std::size_t sweep(TimePoint now) noexcept VESK_REQUIRES(mutex) {
    std::size_t freed = 0;
    while (!expiries.empty() && expiries.begin()->first <= now) freed += erase(expiries.begin()->second);
    return freed;
  }
};

MemoryCache::MemoryCache(MemoryCacheOptions options)
    : options_(std::move(options)),
      shard_count_(options_.shards == 0 ? 1 : options_.shards),
      shards_(std::make_unique<Shard[]>(shard_count_)) {}

MemoryCache::~MemoryCache() = default;

std::size_t MemoryCache::entry_charge(std::size_t key_size, std::size_t value_size) noexcept {
  return key_size + value_size + kEntryOverhead;
}

MemoryCache::TimePoint MemoryCache::now() const { return options_.now ? options_.now() : Clock::now(); }

MemoryCache::Shard& MemoryCache::shard_for(const std::string& key) const {
  const std::size_t h = std::hash<std::string>{}(key);
  // The maps inside a shard use the same hash; mixing in the high bits keeps
  // the shard choice from correlating with their bucket choice.
  return shards_[(h ^ (h >> 32)) % shard_count_];
}

std::optional<std::string> MemoryCache::get(const std::string& key) {
  const TimePoint t = now();
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return std::nullopt;
  if (it->second.expires_at <= t) {
    bytes_used_.fetch_sub(shard.erase(it));
    return std::nullopt;
  }
  shard.touch(&it->second);
  return it->second.value;
}

MemoryCache::Pending MemoryCache::prepare(const std::string& key, std::string_view value,
                                          std::optional<std::chrono::seconds> ttl, TimePoint t) const {
  check_ttl(ttl);
  const std::size_t charge = entry_charge(key.size(), value.size());
  if (charge > options_.max_bytes) {
    throw CacheError("a cache entry of " + std::to_string(charge) + " bytes exceeds the in-process cache budget of " +
                     std::to_string(options_.max_bytes) + " bytes");
  }
  TimePoint expires_at = TimePoint::max();
  // A time-to-live beyond the clock's range means "never" rather than an overflow.
  if (ttl && *ttl < std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - t)) expires_at = t + *ttl;
  // Copied before locking: the lock guards only pointer work.
  return {std::string(value), charge, expires_at};
}

// Marked here, where Shard is complete; its callers all come below.
void MemoryCache::store_locked(Shard& shard, const std::string& key, Pending pending, TimePoint t)
    VESK_REQUIRES(shard.mutex) {
  const std::size_t charge = pending.charge;
  const TimePoint expires_at = pending.expires_at;
  std::size_t freed = shard.sweep(t);
  auto [it, inserted] = shard.entries.try_emplace(key);
  Shard::Entry& e = it->second;
  decltype(e.expiry) expiry{};
  if (expires_at != TimePoint::max()) {
    try {
      expiry = shard.expiries.emplace(expires_at, &e);
    } catch (...) {
      if (inserted) shard.entries.erase(it);
      throw;
    }
  }
  if (inserted) {
    e.key = &it->first;
    shard.link_newest(&e);
  } else {
    freed += e.charge;
    if (e.expires_at != TimePoint::max()) shard.expiries.erase(e.expiry);
    shard.touch(&e);
  }
  e.value = std::move(pending.value);
  e.charge = charge;
  e.expires_at = expires_at;
  e.expiry = expiry;
  // Unsigned wrap-around makes one addition of (charge - freed) exact.
  bytes_used_.fetch_add(charge - freed);
  while (bytes_used_.load() > options_.max_bytes && shard.oldest != &e) {
    bytes_used_.fetch_sub(shard.erase(shard.oldest));
  }
}

void MemoryCache::set(const std::string& key, std::string_view value, std::optional<std::chrono::seconds> ttl) {
  const TimePoint t = now();
  Pending pending = prepare(key, value, ttl, t);
  Shard& shard = shard_for(key);
  {
    std::lock_guard lock(shard.mutex);
    store_locked(shard, key, std::move(pending), t);
  }
  if (bytes_used_.load() > options_.max_bytes) evict_from_other_shards(shard);
}

bool MemoryCache::compare_and_set(const std::string& key, std::optional<std::string_view> expected,
                                  std::string_view value, std::optional<std::chrono::seconds> ttl) {
  const TimePoint t = now();
  Pending pending = prepare(key, value, ttl, t);
  Shard& shard = shard_for(key);
  {
    std::lock_guard lock(shard.mutex);
    const auto it = shard.entries.find(key);
    const bool live = it != shard.entries.end() && it->second.expires_at > t;
    const bool matches = expected ? live && it->second.value == *expected : !live;
    if (!matches) return false;
    store_locked(shard, key, std::move(pending), t);
  }
  if (bytes_used_.load() > options_.max_bytes) evict_from_other_shards(shard);
  return true;
}

void MemoryCache::evict_from_other_shards(const Shard& written) {
  // One lock at a time, so two writers evicting from each other's shards
  // cannot deadlock.
  const std::size_t start = static_cast<std::size_t>(&written - shards_.get());
  for (std::size_t i = 1; i < shard_count_; ++i) {
    Shard& shard = shards_[(start + i) % shard_count_];
    std::lock_guard lock(shard.mutex);
    while (bytes_used_.load() > options_.max_bytes && shard.oldest) {
      bytes_used_.fetch_sub(shard.erase(shard.oldest));
    }
    if (bytes_used_.load() <= options_.max_bytes) return;
  }
}

bool MemoryCache::remove(const std::string& key) {
  const TimePoint t = now();
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return false;
  const bool live = it->second.expires_at > t;
  bytes_used_.fetch_sub(shard.erase(it));
  return live;
}

std::optional<std::string> MemoryCache::get_and_delete(const std::string& key) {
  const TimePoint t = now();
  Shard& shard = shard_for(key);
  std::lock_guard lock(shard.mutex);
  const auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return std::nullopt;
  std::optional<std::string> value;
  if (it->second.expires_at > t) value = std::move(it->second.value);
  bytes_used_.fetch_sub(shard.erase(it));
  return value;
}

std::size_t MemoryCache::bytes_used() const noexcept { return bytes_used_.load(); }

std::size_t MemoryCache::entry_count() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < shard_count_; ++i) {
    std::lock_guard lock(shards_[i].mutex);
    n += shards_[i].entries.size();
  }
  return n;
}

}  // namespace vesk::host
