#pragma once
// A cache kept in the host store (the SQLite file in VESK_DATA_DIR, or the
// PostgreSQL every server shares): for what must outlive the process when no
// shared cache (Redis) is configured, such as the MCP sign-in's registered
// clients and the tokens it issued. An in-process cache would sign every
// client out at a restart or an upgrade.
//
// Entries keep their lifetimes, on the wall clock since they outlive the
// process: an expired entry is never served, and expired rows are purged
// when the cache opens and then at most once a minute as entries are
// written. Keys and values are stored as base64 of their bytes, so any byte
// goes through both SQL backends; callers that keep credentials here encrypt
// them first, as with any cache. Statements run on the store's lane.

#include "host/cache/cache_service.hpp"
#include "host/store/clock.hpp"
#include "host/store/sql_value.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::host::store {

class Database;

class StoreCache final : public CacheService {
 public:
  // `database` must outlive the cache. Purges the expired rows; store
  // failures then throw CacheError, as every call does.
  explicit StoreCache(Database& database, Clock clock = system_clock());

  [[nodiscard]] std::optional<std::string> get(const std::string& key) override;
  void set(const std::string& key, std::string_view value,
           std::optional<std::chrono::seconds> ttl = std::nullopt) override;
  bool remove(const std::string& key) override;
  [[nodiscard]] std::optional<std::string> get_and_delete(const std::string& key) override;
  [[nodiscard]] bool compare_and_set(const std::string& key, std::optional<std::string_view> expected,
                                     std::string_view value,
                                     std::optional<std::chrono::seconds> ttl = std::nullopt) override;

  // Deletes every expired row now; answers how many went.
  std::int64_t purge_expired();

  // How often writes purge the expired rows.
  static constexpr std::chrono::seconds kPurgeInterval{60};

 private:
  // Microseconds since the epoch, on the cache's clock.
  [[nodiscard]] std::int64_t now() const;
  // When an entry written now with `ttl` expires, as bound to a statement (NULL: never).
  [[nodiscard]] Param expiry(std::optional<std::chrono::seconds> ttl) const;
  // Purges when the last purge is kPurgeInterval old.
  void purge_now_and_then();

  Database& database_;
  Clock clock_;
  std::atomic<std::int64_t> next_purge_{0};
};

}  // namespace vesk::host::store
