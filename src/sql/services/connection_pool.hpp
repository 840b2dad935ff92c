#pragma once
// Open database connections kept between calls, one pool per stored
// connection. A pool is found by a digest of its owner (the stored
// connection's id) and its connection URL, so neither the URL nor its password
// is kept as a key, two users never share a pool, and a changed URL never
// reaches the old pool's connections. A connection goes back only after it was
// made as new; one that failed, was cancelled or cannot be reset is closed.

#include "host/runtime/fiber.hpp"
#include "host/runtime/mutex.hpp"
#include "sql/services/database.hpp"
#include "sql/settings.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::sql::services {

class ConnectionPools {
 public:
  using Connect = std::function<std::unique_ptr<DatabaseConnection>()>;
  struct Pool;

  // A connection on loan for one call; handed back (reset, or closed) when it goes.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    DatabaseConnection& operator*() const { return *connection_; }
    DatabaseConnection* operator->() const { return connection_.get(); }

   private:
    friend class ConnectionPools;
    Lease(ConnectionPools* pools, std::shared_ptr<Pool> pool, std::unique_ptr<DatabaseConnection> connection);
    ConnectionPools* pools_;
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<DatabaseConnection> connection_;
  };

  ConnectionPools();
  ~ConnectionPools();
  ConnectionPools(const ConnectionPools&) = delete;
  ConnectionPools& operator=(const ConnectionPools&) = delete;

  // The pools of this process.
  static ConnectionPools& shared();

  // The pool key of `owner`'s connection to `url`: a digest of both.
  [[nodiscard]] static std::string key_of(const std::string& owner, const std::string& url);

  // An idle connection of the pool `key` (made for `owner`), else a new one
  // from `connect` while the pool and the process stay within their caps, else
  // waits up to `settings.pool_wait` for one to come back, then refuses the
  // call as every bounded count of work at once does (WorkRefused,
  // StopReason::permits_taken: 503 with Retry-After, naming the setting that
  // bound it). Errors of `connect` pass through.
  [[nodiscard]] Lease acquire(const std::string& key, const std::string& owner, const Connect& connect,
                              const SqlSettings& settings);

  // Closes the idle connections of every pool of `owner`; connections on loan
  // are closed when they come back. Called when a stored connection goes.
  void drop(const std::string& owner);

  // Calls held out by the server's cap on connections (or their key's share
  // of it) now.
  [[nodiscard]] std::size_t waiting_for_server_room() const;
  // Calls waiting for a connection of their own pool, at its cap, now.
  [[nodiscard]] std::size_t waiting_for_own_pools() const;

 private:
  // Counts the refusal at the pools' load-shedding point and throws it.
  [[noreturn]] static void refuse_busy(const Pool& pool, const SqlSettings& settings);
  [[noreturn]] static void refuse_queue_full(const SqlSettings& settings);
  // Counts a refusal at the pools' load-shedding point.
  static void count_refusal(const SqlSettings& settings);
  // Waits on `room` until `deadline`, counted meanwhile as waiting in
  // `by_key` for `key`; true when the deadline passed.
  bool wait_counted(host::runtime::Condition& room, std::unique_lock<host::runtime::ThreadMutex>& lock,
                    std::chrono::steady_clock::time_point deadline,
                    std::unordered_map<std::size_t, std::size_t>& by_key, std::size_t key) VESK_REQUIRES(mutex_);
  void give_back(const std::shared_ptr<Pool>& pool, std::unique_ptr<DatabaseConnection> connection) noexcept;
  void forget_locked(Pool& pool, std::size_t count) VESK_REQUIRES(mutex_);
  // Whether a call of a key other than `key` waits for the server's room now.
  [[nodiscard]] bool others_wait_locked(std::size_t key) const VESK_REQUIRES(mutex_);
  [[nodiscard]] std::size_t open_of_locked(std::size_t key) const VESK_REQUIRES(mutex_);
  bool close_idle_elsewhere_locked(const Pool& pool, std::vector<std::unique_ptr<DatabaseConnection>>& closing)
      VESK_REQUIRES(mutex_);
  void start_reaper_locked(std::chrono::seconds idle) VESK_REQUIRES(mutex_);
  void reap();

  mutable host::runtime::ThreadMutex mutex_;
  // Waited on by route fibers held out by the server's cap on connections (a
  // call waiting for a free connection holds no carrier); those waiting on
  // their own pool's cap wait on the pool.
  host::runtime::Condition changed_;
  // The thread that closes connections idle too long, and what wakes it; it
  // lives in the .cpp, so no caller of the pools sees a thread's wait.
  struct Reaper;
  std::unique_ptr<Reaper> reaper_;
  std::unordered_map<std::string, std::shared_ptr<Pool>> pools_ VESK_GUARDED_BY(mutex_);
  std::size_t open_ VESK_GUARDED_BY(mutex_) = 0;
  // The server's connections are shared by client keys: open ones by key
  // bucket, calls held out by the server's cap by key bucket (a key is there
  // only while one of its calls waits), and what a key may hold while another
  // key's call waits (CountedPermits::share_of VESK_SQL_MAX_CONNECTIONS).
  std::unordered_map<std::size_t, std::size_t> open_by_key_ VESK_GUARDED_BY(mutex_);
  std::unordered_map<std::size_t, std::size_t> waiting_by_key_ VESK_GUARDED_BY(mutex_);
  // Calls waiting for a connection of their own pool, at its cap, by key
  // bucket: a key may have VESK_SQL_MAX_CONNECTIONS of them.
  std::unordered_map<std::size_t, std::size_t> pool_waiting_by_key_ VESK_GUARDED_BY(mutex_);
  std::size_t key_share_ VESK_GUARDED_BY(mutex_) = static_cast<std::size_t>(-1);
  std::chrono::seconds idle_limit_ VESK_GUARDED_BY(mutex_){60};
  bool stopping_ VESK_GUARDED_BY(mutex_) = false;
};

}  // namespace vesk::sql::services
