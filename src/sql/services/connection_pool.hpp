#pragma once
// Open database connections kept between calls, one pool per stored
// connection. A pool is found by a digest of its owner (the stored
// connection's id) and its connection URL, so neither the URL nor its password
// is kept as a key, two users never share a pool, and a changed URL never
// reaches the old pool's connections. A connection goes back only after it was
// made as new; one that failed, was cancelled or cannot be reset is closed.
//
// The server's connections (idle and on loan) are the units of one fair
// queue (host/runtime/fair_queue.hpp) of VESK_SQL_MAX_CONNECTIONS: each is
// held by the owner of the call that opened it (its verified key and user,
// or its address), so one key alone may open them all, and once they are all
// open the next one that frees goes to the waiting owner holding fewest.

#include "host/runtime/fair_queue.hpp"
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
    Lease(ConnectionPools* pools, std::shared_ptr<Pool> pool, host::runtime::FairQueue::Unit unit,
          std::unique_ptr<DatabaseConnection> connection);
    ConnectionPools* pools_;
    std::shared_ptr<Pool> pool_;
    // The connection's place among the server's, given back after it closes.
    host::runtime::FairQueue::Unit unit_;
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
  // from `connect` while the pool stays within its cap and a place among the
  // server's connections is this call's owner's (at once, from the reserve,
  // or in its turn), else waits up to `settings.pool_wait` (and its
  // requester's time) for one, then refuses the call as every bounded count
  // of work at once does (WorkRefused, StopReason::permits_taken: 503 with
  // Retry-After, naming the setting that bound it). Errors of `connect` pass
  // through.
  [[nodiscard]] Lease acquire(const std::string& key, const std::string& owner, const Connect& connect,
                              const SqlSettings& settings);

  // Closes the idle connections of every pool of `owner`; connections on loan
  // are closed when they come back. Called when a stored connection goes.
  void drop(const std::string& owner);

  // Calls waiting their turn for a place among the server's connections now.
  [[nodiscard]] std::size_t waiting_for_server_room() const;
  // Of the server's connections, those held by `owner` (idle and on loan).
  [[nodiscard]] std::size_t held_by(host::runtime::MemoryOwner owner) const;
  // Calls waiting for a connection of their own pool, at its cap, now.
  [[nodiscard]] std::size_t waiting_for_own_pools() const;

 private:
  struct Idle;
  // Closed outside the lock, each before its place is given back.
  using Closing = std::vector<Idle>;

  // Counts the refusal at the pools' load-shedding point and throws it.
  [[noreturn]] static void refuse_busy(const Pool& pool, const SqlSettings& settings);
  [[noreturn]] static void refuse_queue_full(const SqlSettings& settings);
  // Counts a refusal at the pools' load-shedding point.
  static void count_refusal(const SqlSettings& settings);
  void give_back(const std::shared_ptr<Pool>& pool, host::runtime::FairQueue::Unit unit,
                 std::unique_ptr<DatabaseConnection> connection) noexcept;
  void forget_locked(Pool& pool, std::size_t count) VESK_REQUIRES(mutex_);
  // A call of `pool` (of owner key `key`) stops waiting for its pool.
  void stop_waiting_locked(Pool& pool, std::size_t key) VESK_REQUIRES(mutex_);
  // Whether a connection given back to `pool` now would sit idle while a
  // call waits for a place among the server's connections.
  [[nodiscard]] bool idle_would_hold_out_locked(const Pool& pool) const VESK_REQUIRES(mutex_);
  bool close_idle_elsewhere_locked(const Pool& pool, Closing& closing) VESK_REQUIRES(mutex_);
  void start_reaper_locked(std::chrono::seconds idle) VESK_REQUIRES(mutex_);
  void reap();

  mutable host::runtime::ThreadMutex mutex_;
  // The server's connections: idle and on loan (and being opened), by owner.
  // Waited in without the pools' lock, which waiters never hold.
  host::runtime::FairQueue server_;
  // The thread that closes connections idle too long, and what wakes it; it
  // lives in the .cpp, so no caller of the pools sees a thread's wait.
  struct Reaper;
  std::unique_ptr<Reaper> reaper_;
  std::unordered_map<std::string, std::shared_ptr<Pool>> pools_ VESK_GUARDED_BY(mutex_);
  // The bound the server's connections were last given (VESK_SQL_MAX_CONNECTIONS).
  std::size_t max_connections_ VESK_GUARDED_BY(mutex_);
  // Calls that found no place among the server's connections and no idle
  // connection of another pool to close for one, from then until their
  // wait ends: counted before they let go of the lock, so a connection given
  // back while they go to the queue is not kept idle out of their reach.
  std::size_t server_waiters_ VESK_GUARDED_BY(mutex_) = 0;
  // Calls waiting for a connection of their own pool, at its cap, by owner
  // key: a key may have VESK_SQL_MAX_CONNECTIONS of them.
  std::unordered_map<std::size_t, std::size_t> pool_waiting_by_key_ VESK_GUARDED_BY(mutex_);
  std::chrono::seconds idle_limit_ VESK_GUARDED_BY(mutex_){60};
  bool stopping_ VESK_GUARDED_BY(mutex_) = false;
};

}  // namespace vesk::sql::services
