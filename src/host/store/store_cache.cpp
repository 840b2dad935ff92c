#include "host/store/store_cache.hpp"

#include "host/crypto/base64.hpp"
#include "host/logging.hpp"
#include "host/store/database.hpp"

#include <stdexcept>
#include <utility>

namespace vesk::host::store {
namespace {

// An entry is live while it has no expiry or its expiry is still ahead.
constexpr std::string_view kLive = "(expires_at IS NULL OR expires_at > :now)";
constexpr std::string_view kPurge = "DELETE FROM cache_entries WHERE expires_at IS NOT NULL AND expires_at <= :now";
constexpr std::int64_t kPurgeMicros =
    std::chrono::duration_cast<std::chrono::microseconds>(StoreCache::kPurgeInterval).count();

std::string encoded(std::string_view bytes) { return crypto::base64_encode(bytes); }

// The store's failure as the cache's: its detail is for the log, never a caller.
template <class Statement>
auto in_store(Statement&& statement) -> decltype(statement()) {
  try {
    return statement();
  } catch (const DatabaseError& error) {
    throw host::CacheError(std::string("store: ") + error.what());
  }
}

}  // namespace

StoreCache::StoreCache(Database& database, Clock clock)
    : database_(database), clock_(std::move(clock)) {
  (void)purge_expired();
}

std::int64_t StoreCache::now() const { return to_micros(clock_()); }

Param StoreCache::expiry(std::optional<std::chrono::seconds> ttl) const {
  if (!ttl) return nullptr;
  return now() + std::chrono::duration_cast<std::chrono::microseconds>(*ttl).count();
}

std::optional<std::string> StoreCache::get(const std::string& key) {
  const auto rows = in_store([&] {
    return database_.query("SELECT entry_value FROM cache_entries WHERE entry_key = :key AND " + std::string(kLive),
                           {encoded(key), now()});
  });
  if (rows.empty()) return std::nullopt;
  return crypto::base64_decode(rows.front().text(0));
}

void StoreCache::set(const std::string& key, std::string_view value, std::optional<std::chrono::seconds> ttl) {
  check_ttl(ttl);
  in_store([&] {
    (void)database_.execute(
        "INSERT INTO cache_entries (entry_key, entry_value, expires_at) VALUES (:key, :value, :expires) "
        "ON CONFLICT (entry_key) DO UPDATE SET entry_value = excluded.entry_value, expires_at = excluded.expires_at",
        {encoded(key), encoded(value), expiry(ttl)});
  });
  purge_now_and_then();
}

bool StoreCache::remove(const std::string& key) {
  // An expired row is no entry: it is left to the purge.
  return in_store([&] {
    return database_.execute("DELETE FROM cache_entries WHERE entry_key = :key AND " + std::string(kLive),
                             {encoded(key), now()});
  }) > 0;
}

std::optional<std::string> StoreCache::get_and_delete(const std::string& key) {
  // One statement: of callers racing for a single-use value, only the one
  // whose delete removed the row is given it.
  const auto rows = in_store([&] {
    return database_.transaction([&](Connection& connection) {
      return connection.query(
          "DELETE FROM cache_entries WHERE entry_key = :key AND " + std::string(kLive) + " RETURNING entry_value",
          {encoded(key), now()});
    });
  });
  if (rows.empty()) return std::nullopt;
  return crypto::base64_decode(rows.front().text(0));
}

bool StoreCache::compare_and_set(const std::string& key, std::optional<std::string_view> expected,
                                 std::string_view value, std::optional<std::chrono::seconds> ttl) {
  check_ttl(ttl);
  // Each is one statement, whose row the database locks from its comparison
  // to its write.
  const std::int64_t changed = in_store([&] {
    if (!expected) {
      // Stored where there is no row, or over one that expired.
      return database_.execute(
          "INSERT INTO cache_entries (entry_key, entry_value, expires_at) VALUES (:key, :value, :expires) "
          "ON CONFLICT (entry_key) DO UPDATE SET entry_value = excluded.entry_value, expires_at = excluded.expires_at "
          "WHERE cache_entries.expires_at IS NOT NULL AND cache_entries.expires_at <= :now",
          {encoded(key), encoded(value), expiry(ttl), now()});
    }
    return database_.execute(
        "UPDATE cache_entries SET entry_value = :value, expires_at = :expires "
        "WHERE entry_key = :key AND entry_value = :expected AND " + std::string(kLive),
        {encoded(value), expiry(ttl), encoded(key), encoded(*expected), now()});
  });
  if (changed > 0) purge_now_and_then();
  return changed > 0;
}

std::int64_t StoreCache::purge_expired() {
  const std::int64_t at = now();
  next_purge_.store(at + kPurgeMicros);
  return in_store([&] { return database_.execute(kPurge, {at}); });
}

void StoreCache::purge_now_and_then() {
  std::int64_t due = next_purge_.load();
  const std::int64_t at = now();
  // One writer purges; the others go on.
  if (at < due || !next_purge_.compare_exchange_strong(due, at + kPurgeMicros)) return;
  // The write before it has landed: a purge that fails is only housekeeping
  // left for the next one, never a failed write (a lock taken or a token
  // claimed must not look untaken to its caller).
  try {
    (void)in_store([&] { return database_.execute(kPurge, {at}); });
  } catch (const std::exception& error) {
    logger("store")->warn("Could not purge expired cache entries: {}", error.what());
  }
}

}  // namespace vesk::host::store
