#pragma once
// The host store: one SQL database shared by the integration store and the
// identity services. Embedded mode keeps a SQLite file in the data directory;
// VESK_DATABASE_URL=postgresql://… points every server and worker at one
// PostgreSQL. The schema is created and migrated when the Database opens.
// Statements use ":name" placeholders, bound by position from `params`.

#include "host/config_service.hpp"
#include "host/store/sql_value.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vesk::host::store {

enum class Backend { kSqlite, kPostgresql };

// A statement runner bound to one connection (inside a transaction).
class Connection {
 public:
  virtual ~Connection() = default;
  // Runs a statement; answers the number of rows it changed.
  virtual std::int64_t execute(std::string_view sql, const Params& params = {}) = 0;
  [[nodiscard]] virtual std::vector<Row> query(std::string_view sql, const Params& params = {}) = 0;
};

struct DatabaseOptions {
  Backend backend = Backend::kSqlite;
  // The SQLite file, or the PostgreSQL connection URL (a secret: never logged;
  // refused by the constructor when it cannot work, see postgres_url.hpp).
  std::string target;
  // Connections kept open; callers beyond this wait up to `acquire_timeout`.
  std::size_t pool_size = 8;
  std::chrono::milliseconds acquire_timeout{30000};
  // How long SQLite waits for another writer before giving up.
  std::chrono::milliseconds busy_timeout{10000};
};

class Database {
 public:
  // Opens (creating the SQLite file and its directory when needed) and
  // migrates the schema. Safe when several processes open the same store at once.
  explicit Database(DatabaseOptions options);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // VESK_DATABASE_URL ("postgresql://…" or "postgres://…", see
  // postgres_url.hpp) when set, else "vesk.db" in VESK_DATA_DIR. A URL that
  // cannot work fails naming the setting and the part at fault.
  [[nodiscard]] static std::unique_ptr<Database> from_settings(const ConfigService& config);

  [[nodiscard]] Backend backend() const noexcept;

  // How many writes (`execute` statements and transactions) of this object are over,
  // committed or not; never goes back. Unchanged from before a query to after it: no
  // write of this process fell in between (other processes sharing the store don't count).
  [[nodiscard]] std::uint64_t writes_finished() const noexcept;

  // One statement in its own implicit transaction.
  std::int64_t execute(std::string_view sql, const Params& params = {});
  [[nodiscard]] std::vector<Row> query(std::string_view sql, const Params& params = {});

  // Runs `fn(Connection&)` in one transaction: committed when it returns,
  // rolled back when it throws. On SQLite the transaction takes the write lock
  // at once, so read-then-write bodies never fail half-way on a lock upgrade.
  template <class Fn>
  auto transaction(Fn&& fn) -> std::invoke_result_t<Fn&, Connection&> {
    using Result = std::invoke_result_t<Fn&, Connection&>;
    if constexpr (std::is_void_v<Result>) {
      run_transaction([&](Connection& c) { fn(c); });
    } else {
      std::optional<Result> result;
      run_transaction([&](Connection& c) { result.emplace(fn(c)); });
      return std::move(*result);
    }
  }

 private:
  void run_transaction(const std::function<void(Connection&)>& body);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::host::store
