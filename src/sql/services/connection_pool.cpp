#include "sql/services/connection_pool.hpp"

#include "host/crypto/digest.hpp"
#include "host/runtime/counted_permits.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_stopped.hpp"
#include "sql/constants.hpp"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

namespace vesk::sql::services {
namespace {

using Clock = std::chrono::steady_clock;

std::size_t count_of(const std::unordered_map<std::size_t, std::size_t>& counts, std::size_t key) {
  const auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

std::size_t total_of(const std::unordered_map<std::size_t, std::size_t>& counts) {
  std::size_t total = 0;
  for (const auto& [key, count] : counts) total += count;
  return total;
}

std::string wait_text(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
}

}  // namespace

struct ConnectionPools::Pool {
  struct Idle {
    std::unique_ptr<DatabaseConnection> connection;
    Clock::time_point since;
  };
  std::string owner;
  // The client key whose calls use it (its bucket), for the key's share of
  // the server's connections.
  std::size_t key = 0;
  std::size_t limit = 0;
  std::size_t open = 0;  // idle and on loan
  std::vector<Idle> idle;  // the most recently used last
  bool dropped = false;
  // Calls waiting for one of this pool's connections, the pool at its own
  // cap: a connection coming back (or closed) wakes one of them, not every
  // call waiting on any pool. Woken all at once, a thousand calls waiting
  // on a pool of four each woke and waited again at every statement's end.
  host::runtime::Condition freed;
};

// Only the reaper thread waits on `wake`; fibers only notify it.
struct ConnectionPools::Reaper {
  std::condition_variable_any wake;
  std::thread thread;
};

ConnectionPools::ConnectionPools() : reaper_(std::make_unique<Reaper>()) {}

ConnectionPools::Lease::Lease(ConnectionPools* pools, std::shared_ptr<Pool> pool,
                              std::unique_ptr<DatabaseConnection> connection)
    : pools_(pools), pool_(std::move(pool)), connection_(std::move(connection)) {}

ConnectionPools::Lease::~Lease() {
  if (connection_) pools_->give_back(pool_, std::move(connection_));
}

ConnectionPools::~ConnectionPools() {
  std::vector<std::unique_ptr<DatabaseConnection>> closing;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [key, pool] : pools_) {
      for (auto& idle : pool->idle) closing.push_back(std::move(idle.connection));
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

void ConnectionPools::forget_locked(Pool& pool, std::size_t count) {
  pool.open -= count;
  open_ -= count;
  if (count == 0) return;
  const auto held = open_by_key_.find(pool.key);
  if (held != open_by_key_.end() && (held->second -= std::min(held->second, count)) == 0) open_by_key_.erase(held);
}

bool ConnectionPools::others_wait_locked(std::size_t key) const {
  // Keys are counted only while a call of theirs waits.
  return waiting_by_key_.size() > (waiting_by_key_.contains(key) ? 1 : 0);
}

std::size_t ConnectionPools::open_of_locked(std::size_t key) const { return count_of(open_by_key_, key); }

bool ConnectionPools::close_idle_elsewhere_locked(const Pool& pool,
                                                  std::vector<std::unique_ptr<DatabaseConnection>>& closing) {
  Pool* oldest_pool = nullptr;
  for (auto& [key, other] : pools_) {
    if (other.get() == &pool || other->idle.empty()) continue;
    if (oldest_pool == nullptr || other->idle.front().since < oldest_pool->idle.front().since) {
      oldest_pool = other.get();
    }
  }
  if (oldest_pool == nullptr) return false;
  closing.push_back(std::move(oldest_pool->idle.front().connection));
  oldest_pool->idle.erase(oldest_pool->idle.begin());
  forget_locked(*oldest_pool, 1);
  // That pool is under its own cap now: a call of it woken for this
  // connection waits on the server's cap from here.
  oldest_pool->freed.notify_all();
  return true;
}

ConnectionPools::Lease ConnectionPools::acquire(const std::string& key, const std::string& owner,
                                                const Connect& connect, const SqlSettings& settings) {
  const auto deadline = Clock::now() + settings.pool_wait;
  std::vector<std::unique_ptr<DatabaseConnection>> closing;  // closed outside the lock
  std::unique_lock lock(mutex_);
  start_reaper_locked(settings.pool_idle);
  auto& slot = pools_[key];
  if (!slot) {
    slot = std::make_shared<Pool>();
    slot->owner = owner;
    slot->key = host::runtime::current_memory_owner().key;
    slot->limit = std::max<std::size_t>(settings.pool_size, 1);
  }
  key_share_ = host::runtime::CountedPermits::share_of(settings.max_connections);
  const std::shared_ptr<Pool> pool = slot;
  bool last_look = false;
  while (true) {
    while (!pool->idle.empty()) {
      auto connection = std::move(pool->idle.back().connection);
      pool->idle.pop_back();
      if (connection->idle_and_open()) return Lease(this, pool, std::move(connection));
      // The server ended it while it was idle (restart, terminated backend).
      forget_locked(*pool, 1);
      closing.push_back(std::move(connection));
    }
    // While another key's call waits for the server's room, a key holding
    // its share of it opens no more: the next room is the other's.
    const bool under_share = open_of_locked(pool->key) < key_share_;
    const bool within_share = under_share || !others_wait_locked(pool->key);
    // Past the server's bound, with no idle connection of another pool to
    // close, a key holding less than its share opens one from the reserve:
    // another key's long statements never keep its first ones waiting for
    // them to end.
    if (pool->open < pool->limit && within_share &&
        (open_ < settings.max_connections || close_idle_elsewhere_locked(*pool, closing) ||
         (under_share && open_ < settings.max_connections +
                                     host::runtime::CountedPermits::reserve_of(settings.max_connections)))) {
      ++pool->open;
      ++open_;
      ++open_by_key_[pool->key];
      lock.unlock();
      closing.clear();
      try {
        return Lease(this, pool, connect());
      } catch (...) {
        lock.lock();
        forget_locked(*pool, 1);
        pool->freed.notify_one();
        changed_.notify_all();
        throw;
      }
    }
    if (last_look) refuse_busy(*pool, settings);
    // At its own cap the pool alone can make room; under it, the server's
    // cap on every pool's connections held the call out.
    if (pool->open >= pool->limit) {
      // A key's calls queue for their pools' connections only so far: past
      // that its statements would hold the requests under way every key's
      // requests need, while they wait on what only the key's own can free.
      if (count_of(pool_waiting_by_key_, pool->key) >= settings.max_connections) refuse_queue_full(settings);
      last_look = wait_counted(pool->freed, lock, deadline, pool_waiting_by_key_, pool->key);
      continue;
    }
    last_look = wait_counted(changed_, lock, deadline, waiting_by_key_, pool->key);
  }
}

bool ConnectionPools::wait_counted(host::runtime::Condition& room, std::unique_lock<host::runtime::ThreadMutex>& lock,
                                   Clock::time_point deadline, std::unordered_map<std::size_t, std::size_t>& by_key,
                                   std::size_t key) {
  const auto count = [&](bool more) {
    if (more) {
      ++by_key[key];
    } else if (--by_key[key] == 0) {
      by_key.erase(key);
    }
  };
  count(true);
  bool in_time = false;
  try {
    in_time = room.wait_until(lock, deadline);
  } catch (...) {
    count(false);
    throw;
  }
  count(false);
  return !in_time;
}

void ConnectionPools::refuse_queue_full(const SqlSettings& settings) {
  count_refusal(settings);
  throw host::runtime::WorkRefused("This client key's calls already wait for " +
                                       std::to_string(settings.max_connections) + " database connections (" +
                                       std::string(kMaxConnectionsSetting) + "); try again shortly.",
                                   host::runtime::StopReason::permits_taken);
}

std::size_t ConnectionPools::waiting_for_server_room() const {
  std::lock_guard lock(mutex_);
  return total_of(waiting_by_key_);
}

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
  // back rather than to wait longer here.
  const std::string bound =
      pool.open >= pool.limit
          ? "this stored connection has its " + std::string(kPoolSizeSetting) + " = " + std::to_string(pool.limit) +
                " connections in use"
          : "the server has its " + std::string(kMaxConnectionsSetting) + " = " +
                std::to_string(settings.max_connections) + " connections in use";
  throw host::runtime::WorkRefused("No database connection became free within " + wait_text(settings.pool_wait) +
                                       ": " + bound + "; try again shortly.",
                                   host::runtime::StopReason::permits_taken);
}

void ConnectionPools::give_back(const std::shared_ptr<Pool>& pool,
                                std::unique_ptr<DatabaseConnection> connection) noexcept {
  const bool keep = connection->reusable() && connection->reset();
  std::unique_ptr<DatabaseConnection> closing;
  {
    std::lock_guard lock(mutex_);
    // A key past its share of the server's connections while another key's
    // call waits for room gives this one up, rather than keep it for its
    // own calls: one key's statements must not hold the server's cap.
    const bool yields = others_wait_locked(pool->key) && open_of_locked(pool->key) > key_share_;
    if (keep && !pool->dropped && !stopping_ && !yields) {
      pool->idle.push_back({std::move(connection), Clock::now()});
    } else {
      forget_locked(*pool, 1);
      closing = std::move(connection);
    }
  }
  // One connection came back (or its place did): one call of the pool may
  // take it. Calls held out by the server's cap may close it once idle.
  pool->freed.notify_one();
  changed_.notify_all();
}

void ConnectionPools::drop(const std::string& owner) {
  std::vector<std::unique_ptr<DatabaseConnection>> closing;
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
      for (auto& idle : pool.idle) closing.push_back(std::move(idle.connection));
      forget_locked(pool, pool.idle.size());
      pool.idle.clear();
      dropped.push_back(std::move(it->second));
      it = pools_.erase(it);
    }
  }
  for (const auto& pool : dropped) pool->freed.notify_all();
  changed_.notify_all();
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
    std::vector<std::unique_ptr<DatabaseConnection>> closing;
    for (auto it = pools_.begin(); it != pools_.end();) {
      Pool& pool = *it->second;
      // Idle lists run from least to most recently used.
      const auto stale = std::find_if(pool.idle.begin(), pool.idle.end(),
                                      [&](const Pool::Idle& idle) { return idle.since > oldest_kept; });
      for (auto idle = pool.idle.begin(); idle != stale; ++idle) closing.push_back(std::move(idle->connection));
      forget_locked(pool, static_cast<std::size_t>(stale - pool.idle.begin()));
      pool.idle.erase(pool.idle.begin(), stale);
      it = pool.open == 0 ? pools_.erase(it) : std::next(it);
    }
    lock.unlock();
    closing.clear();
    lock.lock();
  }
}

}  // namespace vesk::sql::services
