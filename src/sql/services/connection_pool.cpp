#include "sql/services/connection_pool.hpp"

#include "host/crypto/digest.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_stopped.hpp"
#include "sql/constants.hpp"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>

namespace vesk::sql::services {
namespace {

// How often a call waiting for its pool looks whether its caller is still there.
constexpr std::chrono::milliseconds kLookForHangUpEvery{200};

using Clock = std::chrono::steady_clock;
using host::runtime::FairQueue;

std::size_t count_of(const std::unordered_map<std::size_t, std::size_t>& counts, std::size_t key) {
  const auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

std::size_t total_of(const std::unordered_map<std::size_t, std::size_t>& counts) {
  std::size_t total = 0;
  for (const auto& [key, count] : counts) total += count;
  return total;
}


FairQueue::Spec server_spec() {
  return {.point = host::runtime::ShedAt::sql_connections,
          .what = "database connections of the server",
          .capacity = SqlSettings{}.max_connections,
          // Each call waits its own SqlSettings::pool_wait, given as its deadline.
          .longest_wait = std::chrono::hours(24)};
}

}  // namespace

// An idle connection with its place among the server's: the connection is
// closed before the place is given back (members go in reverse order), so
// the next owner's connection never opens beside it.
struct ConnectionPools::Idle {
  FairQueue::Unit unit;
  std::unique_ptr<DatabaseConnection> connection;
  Clock::time_point since;
};

struct ConnectionPools::Pool {
  std::string owner;
  std::size_t limit = 0;
  std::size_t open = 0;  // idle, on loan and being opened
  std::vector<Idle> idle;  // the most recently used last
  bool dropped = false;
  // Calls waiting for one of this pool's connections, the pool at its own
  // cap: a connection coming back (or closed) wakes one of them, not every
  // call waiting on any pool. Woken all at once, a thousand calls waiting
  // on a pool of four each woke and waited again at every statement's end.
  host::runtime::Condition freed;
  std::size_t waiting = 0;
};

// Only the reaper thread waits on `wake`; fibers only notify it.
struct ConnectionPools::Reaper {
  std::condition_variable_any wake;
  std::thread thread;
};

ConnectionPools::ConnectionPools()
    : server_(server_spec()), reaper_(std::make_unique<Reaper>()), max_connections_(SqlSettings{}.max_connections) {}

ConnectionPools::Lease::Lease(ConnectionPools* pools, std::shared_ptr<Pool> pool, FairQueue::Unit unit,
                              std::unique_ptr<DatabaseConnection> connection)
    : pools_(pools), pool_(std::move(pool)), unit_(std::move(unit)), connection_(std::move(connection)) {}

ConnectionPools::Lease::~Lease() {
  if (connection_) pools_->give_back(pool_, std::move(unit_), std::move(connection_));
}

ConnectionPools::~ConnectionPools() {
  Closing closing;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [key, pool] : pools_) {
      for (auto& idle : pool->idle) closing.push_back(std::move(idle));
      pool->idle.clear();
    }
  }
  reaper_->wake.notify_all();
  if (reaper_->thread.joinable()) reaper_->thread.join();
}

ConnectionPools& ConnectionPools::shared() {
  static ConnectionPools pools;
  return pools;
}

std::string ConnectionPools::key_of(const std::string& owner, const std::string& url) {
  return host::crypto::sha256_hex(owner + '\n' + url);
}

void ConnectionPools::forget_locked(Pool& pool, std::size_t count) { pool.open -= count; }

bool ConnectionPools::idle_would_hold_out_locked(const Pool& pool) const {
  if (server_waiters_ == 0) return false;
  // Kept only for a call of its own pool already waiting to take it; and
  // not while a call is on its way into the queue (counted, not queued yet),
  // whose turn that unit may be.
  return pool.idle.size() >= pool.waiting || server_waiters_ > server_.waiting();
}

bool ConnectionPools::close_idle_elsewhere_locked(const Pool& pool, Closing& closing) {
  Pool* oldest_pool = nullptr;
  for (auto& [key, other] : pools_) {
    // Those its own waiting calls are about to take are not idle.
    if (other.get() == &pool || other->idle.size() <= other->waiting) continue;
    if (oldest_pool == nullptr || other->idle.front().since < oldest_pool->idle.front().since) {
      oldest_pool = other.get();
    }
  }
  if (oldest_pool == nullptr) return false;
  closing.push_back(std::move(oldest_pool->idle.front()));
  oldest_pool->idle.erase(oldest_pool->idle.begin());
  forget_locked(*oldest_pool, 1);
  // That pool is under its own cap now: a call of it woken for this
  // connection waits for a place among the server's from here.
  oldest_pool->freed.notify_all();
  return true;
}

void ConnectionPools::stop_waiting_locked(Pool& pool, std::size_t key) {
  --pool.waiting;
  if (--pool_waiting_by_key_[key] == 0) pool_waiting_by_key_.erase(key);
}

ConnectionPools::Lease ConnectionPools::acquire(const std::string& key, const std::string& owner,
                                                const Connect& connect, const SqlSettings& settings) {
  const host::runtime::MemoryOwner caller = host::runtime::current_memory_owner();
  // A call whose caller hangs up, or whose request's time runs out, stops
  // waiting for its pool then rather than at the end of its own wait.
  const std::shared_ptr<host::runtime::Requester> requester = host::runtime::current_context().requester;
  const auto deadline = Clock::now() + settings.pool_wait;
  // Closed outside the lock (declared before it, so they go after it).
  Closing closing;
  // What a call waiting for its pool holds meanwhile, counted as its owner's.
  std::optional<host::runtime::Permit> waiting_room;
  std::unique_lock lock(mutex_);
  start_reaper_locked(settings.pool_idle);
  if (settings.max_connections != max_connections_) {
    max_connections_ = settings.max_connections;
    server_.set_capacity(max_connections_);
  }
  auto& slot = pools_[key];
  if (!slot) {
    slot = std::make_shared<Pool>();
    slot->owner = owner;
    slot->limit = std::max<std::size_t>(settings.pool_size, 1);
  }
  const std::shared_ptr<Pool> pool = slot;
  bool last_look = false;
  while (true) {
    while (!pool->idle.empty()) {
      Idle idle = std::move(pool->idle.back());
      pool->idle.pop_back();
      if (idle.connection->idle_and_open()) return Lease(this, pool, std::move(idle.unit), std::move(idle.connection));
      // The server ended it while it was idle (restart, terminated backend).
      forget_locked(*pool, 1);
      closing.push_back(std::move(idle));
    }
    if (pool->open < pool->limit) break;
    if (last_look) refuse_busy(*pool, settings);
    // A key's calls queue for their pools' connections only so far: past
    // that its statements would hold the requests under way every key's
    // requests need, while they wait on what only the key's own can free.
    if (count_of(pool_waiting_by_key_, caller.key) >= settings.max_connections) refuse_queue_full(settings);
    if (!waiting_room) {
      // Counted before it waits, without the lock (a refusal for memory
      // throws from here); then everything is looked at again.
      lock.unlock();
      closing.clear();
      waiting_room.emplace(host::runtime::HeldFor::waiting, caller);
      waiting_room->grow(FairQueue::kWaiterBytes);
      lock.lock();
      continue;
    }
    ++pool_waiting_by_key_[caller.key];
    ++pool->waiting;
    try {
      const auto look_again = Clock::now() + kLookForHangUpEvery;
      last_look = !pool->freed.wait_until(lock, std::min(deadline, look_again)) && Clock::now() >= deadline;
    } catch (...) {
      stop_waiting_locked(*pool, caller.key);
      throw;
    }
    stop_waiting_locked(*pool, caller.key);
    if (requester && requester->stopped()) {
      // The wake it may have been given, for a connection come back, is the
      // next waiter's: it would otherwise sleep on past that connection.
      pool->freed.notify_one();
      lock.unlock();
      host::runtime::throw_requester_stopped(*requester);
    }
  }
  waiting_room.reset();

  // The pool has room: this call's place in it is held while it takes one
  // among the server's connections. Past the server's bound an idle
  // connection of another pool is closed first, its place going to the
  // waiting owner holding fewest (this call, if none waits); else the call
  // takes a place at once (from the reserve, within its rules) or waits its
  // turn.
  ++pool->open;
  FairQueue::Unit unit;
  try {
    while (!unit) {
      if (server_.in_use() >= server_.capacity() && close_idle_elsewhere_locked(*pool, closing)) {
        lock.unlock();
        closing.clear();
        lock.lock();
        continue;
      }
      if (auto now = server_.try_take(caller)) {
        unit = std::move(*now);
        continue;
      }
      ++server_waiters_;
      lock.unlock();
      closing.clear();
      try {
        unit = server_.take(caller, deadline);
      } catch (...) {
        lock.lock();
        --server_waiters_;
        throw;
      }
      lock.lock();
      --server_waiters_;
    }
  } catch (...) {
    forget_locked(*pool, 1);
    pool->freed.notify_one();
    throw;
  }
  lock.unlock();
  closing.clear();
  try {
    auto connection = connect();
    return Lease(this, pool, std::move(unit), std::move(connection));
  } catch (...) {
    unit.release();
    lock.lock();
    forget_locked(*pool, 1);
    pool->freed.notify_one();
    throw;
  }
}

void ConnectionPools::refuse_queue_full(const SqlSettings& settings) {
  count_refusal(settings);
  throw host::runtime::WorkRefused("This client key's calls already wait for " +
                                       std::to_string(settings.max_connections) + " database connections (" +
                                       std::string(kMaxConnectionsSetting) + "); try again shortly.",
                                   host::runtime::StopReason::permits_taken);
}

std::size_t ConnectionPools::waiting_for_server_room() const { return server_.waiting(); }

std::size_t ConnectionPools::held_by(host::runtime::MemoryOwner owner) const { return server_.held_by(owner); }

std::size_t ConnectionPools::waiting_for_own_pools() const {
  std::lock_guard lock(mutex_);
  return total_of(pool_waiting_by_key_);
}

void ConnectionPools::count_refusal(const SqlSettings& settings) {
  host::runtime::SheddingPoint& shed = host::runtime::shedding_point(host::runtime::ShedAt::sql_connections);
  shed.set_bound(settings.max_connections);
  shed.count_refusal();
}

void ConnectionPools::refuse_busy(const Pool& pool, const SqlSettings& settings) {
  count_refusal(settings);
  // Named by the bound that kept the call out, so an operator knows which
  // setting to raise; the wait already passed, so the caller is told to come
  // back rather than to wait longer here. (Past the server's bound the fair
  // queue refuses, naming VESK_SQL_MAX_CONNECTIONS.)
  throw host::runtime::WorkRefused("No database connection became free within " + host::runtime::wait_text(settings.pool_wait) +
                                       ": this stored connection has its " + std::string(kPoolSizeSetting) + " = " +
                                       std::to_string(pool.limit) + " connections in use; try again shortly.",
                                   host::runtime::StopReason::permits_taken);
}

void ConnectionPools::give_back(const std::shared_ptr<Pool>& pool, FairQueue::Unit unit,
                                std::unique_ptr<DatabaseConnection> connection) noexcept {
  const bool keep = connection->reusable() && connection->reset();
  std::unique_ptr<DatabaseConnection> closing;
  FairQueue::Unit freed;
  {
    std::lock_guard lock(mutex_);
    // Kept idle only for its owner's own next call: not while a call waits
    // for a place among the server's connections that this idle one would
    // hold out of its reach, nor while another owner waits holding fewer
    // than this one's owner would without it (whose turn the place is).
    if (keep && !pool->dropped && !stopping_ && !idle_would_hold_out_locked(*pool) &&
        !server_.gives_way(unit.owner())) {
      pool->idle.push_back({std::move(unit), std::move(connection), Clock::now()});
    } else {
      forget_locked(*pool, 1);
      closing = std::move(connection);
      freed = std::move(unit);
    }
  }
  // Closed before its place goes to the next owner in turn.
  closing.reset();
  freed.release();
  // One connection came back (or its place in the pool did): one call of
  // the pool may take it.
  pool->freed.notify_one();
}

void ConnectionPools::drop(const std::string& owner) {
  Closing closing;
  std::vector<std::shared_ptr<Pool>> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = pools_.begin(); it != pools_.end();) {
      Pool& pool = *it->second;
      if (pool.owner != owner) {
        ++it;
        continue;
      }
      pool.dropped = true;
      for (auto& idle : pool.idle) closing.push_back(std::move(idle));
      forget_locked(pool, pool.idle.size());
      pool.idle.clear();
      dropped.push_back(std::move(it->second));
      it = pools_.erase(it);
    }
  }
  closing.clear();
  for (const auto& pool : dropped) pool->freed.notify_all();
}

void ConnectionPools::start_reaper_locked(std::chrono::seconds idle) {
  if (idle != idle_limit_) {
    idle_limit_ = idle;
    // A reaper asleep for a slice of the old limit would keep stale connections that long.
    reaper_->wake.notify_all();
  }
  if (reaper_->thread.joinable() || stopping_) return;
  reaper_->thread = std::thread([this] { reap(); });
}

void ConnectionPools::reap() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto slice = std::max<std::chrono::milliseconds>(idle_limit_ / 4, std::chrono::milliseconds(250));
    reaper_->wake.wait_for(lock, slice);
    if (stopping_) break;
    const auto oldest_kept = Clock::now() - idle_limit_;
    Closing closing;
    for (auto it = pools_.begin(); it != pools_.end();) {
      Pool& pool = *it->second;
      // Idle lists run from least to most recently used.
      const auto stale = std::find_if(pool.idle.begin(), pool.idle.end(),
                                      [&](const Idle& idle) { return idle.since > oldest_kept; });
      for (auto idle = pool.idle.begin(); idle != stale; ++idle) closing.push_back(std::move(*idle));
      forget_locked(pool, static_cast<std::size_t>(stale - pool.idle.begin()));
      pool.idle.erase(pool.idle.begin(), stale);
      // Gone only once no call holds it either: one that let go of the lock
      // meanwhile would open a connection in a pool nobody finds again.
      it = pool.open == 0 && it->second.use_count() == 1 ? pools_.erase(it) : std::next(it);
    }
    lock.unlock();
    closing.clear();
    lock.lock();
  }
}

}  // namespace vesk::sql::services
