#include "database_fixture.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "handler/router.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/runtime/fair_queue.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_stopped.hpp"
#include "sql/services/address_policy.hpp"
#include "sql/services/connection_target.hpp"
#include "sql/services/connection_pool.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "sql/plugin.hpp"
#include "sql/services/query.hpp"
#include "web/stop_answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::sql::services {
namespace {

using testing::kMariaDb;
using testing::kPostgres;
using testing::TestDatabase;

class ConnectionPoolTest : public ::testing::TestWithParam<TestDatabase> {
 protected:
  void SetUp() override {
    url_ = GetParam().url();
    if (url_.empty()) GTEST_SKIP() << GetParam().env << " is not set";
    settings_.allow_loopback = true;
    owner_ = std::string("pool-test-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { drop_connection_pool(owner_); }

  json::Value run(const std::string& query, const std::string& owner) {
    return query_sql(url_, query, nullptr, settings_, owner);
  }
  json::Value run(const std::string& query) { return run(query, owner_); }
  std::pair<int, std::string> failure(const std::string& query, const std::string& owner) {
    try {
      (void)run(query, owner);
    } catch (const host::VeskException& e) {
      return {e.status_code(), e.what()};
    } catch (const host::runtime::WorkStopped& e) {
      return {web::stop_answer(e).status, e.what()};
    }
    return {0, "succeeded"};
  }
  // The server's id of the session that serves `owner`'s next call.
  long session_id(const std::string& owner) {
    return run(postgres() ? "SELECT pg_backend_pid() AS id" : "SELECT CONNECTION_ID() AS id", owner)
        .at(0)
        .at("id")
        .to_number<long>();
  }
  long session_id() { return session_id(owner_); }
  // Whether a session with this id is open on the server.
  bool session_open(long id) {
    const std::string query = postgres() ? "SELECT count(*) AS n FROM pg_stat_activity WHERE pid = "
                                         : "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID = ";
    return run(query + std::to_string(id), "pool-test-observer").at(0).at("n").to_number<long>() > 0;
  }
  bool session_closes(long id) {
    return vesk::testing::comes_true([&] { return !session_open(id); }, vesk::testing::kHangGuard,
                                     std::chrono::milliseconds(20));
  }
  bool postgres() const { return GetParam().postgres; }

 public:
  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const SqlSettings& settings() const { return settings_; }

 protected:

  std::string url_;
  std::string owner_;
  SqlSettings settings_;
};

TEST_P(ConnectionPoolTest, NextCallReusesTheConnectionButNoneOfItsSessionState) {
  const long id = session_id();
  if (postgres()) {
    run("CREATE TEMPORARY TABLE pool_leak (x INT)");
    run("SET application_name = 'leaked'");
    run("PREPARE leaked_statement AS SELECT 1");
    run("SELECT pg_advisory_lock(4242)");
    EXPECT_EQ(json::dump(run("SELECT pg_backend_pid() AS id, to_regclass('pool_leak') IS NULL AS no_table, "
                             "current_setting('application_name') AS app, "
                             "(SELECT count(*) FROM pg_prepared_statements) AS prepared, "
                             "(SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
                             "AND pid = pg_backend_pid()) AS locks, current_setting('statement_timeout') AS limit")),
              "[{\"id\":" + std::to_string(id) +
                  R"(,"no_table":true,"app":"","prepared":0,"locks":0,"limit":"1min"}])");
  } else {
    run("CREATE TEMPORARY TABLE pool_leak (x INT)");
    run("SET @leaked = 5");
    run("SET SESSION sql_mode = 'ANSI_QUOTES'");
    run("PREPARE leaked_statement FROM 'SELECT 1'");
    EXPECT_EQ(json::dump(run("SELECT CONNECTION_ID() AS id, @leaked AS v, @@SESSION.sql_mode LIKE '%ANSI_QUOTES%' "
                             "AS ansi, @@SESSION.max_statement_time AS limit_s")),
              "[{\"id\":" + std::to_string(id) + R"(,"v":null,"ansi":0,"limit_s":60.0}])");
    EXPECT_EQ(failure("SELECT * FROM pool_leak", owner_).first, 400);
    EXPECT_EQ(failure("EXECUTE leaked_statement", owner_).first, 400);
  }
}

TEST_P(ConnectionPoolTest, KilledConnectionCostsAtMostOneErrorThenAFreshOneServes) {
  const long id = session_id();
  const std::string kill = postgres() ? "SELECT pg_terminate_backend(" + std::to_string(id) + ") AS done"
                                      : "KILL CONNECTION " + std::to_string(id);
  run(kill, "pool-test-killer");
  int errors = 0;
  for (int i = 0; i < 2; ++i) {
    const auto [status, message] = failure("SELECT 1 AS one", owner_);
    if (status == 0) continue;
    ++errors;
    EXPECT_EQ(status, 502);
    EXPECT_EQ(message.rfind("Database error: ", 0), 0u) << message;
  }
  EXPECT_LE(errors, 1);
  EXPECT_NE(session_id(), id);
}

TEST_P(ConnectionPoolTest, OwnersNeverShareAPoolAndADroppedPoolIsClosed) {
  const long mine = session_id();
  EXPECT_EQ(session_id(), mine);  // idle, so it serves again
  const long theirs = session_id(owner_ + "-other");
  EXPECT_NE(theirs, mine);
  drop_connection_pool(owner_ + "-other");
  EXPECT_TRUE(session_closes(theirs));
  EXPECT_TRUE(session_open(mine));
}

TEST_P(ConnectionPoolTest, FailedOrCancelledConnectionsAreClosedNotReused) {
  const long id = session_id();
  settings_.statement_timeout = std::chrono::seconds(1);
  // The statement waits for a lock the test holds until the limit has ended it.
  const testing::HeldLock lock(GetParam(), url_, "pool_cancelled_" + std::string(postgres() ? "pg" : "maria"));
  EXPECT_EQ(failure(lock.waiting_statement("s"), owner_).first, 400);
  EXPECT_TRUE(session_closes(id));
  EXPECT_NE(session_id(), id);
}

TEST_P(ConnectionPoolTest, BusyPoolAnswers503AfterItsWait) {
  settings_.pool_size = 1;
  settings_.pool_wait = std::chrono::milliseconds(500);
  (void)session_id();
  // The pool's one connection runs a statement that waits for a lock the
  // test holds, so it is busy for as long as the test says.
  testing::HeldLock lock(GetParam(), url_, "pool_busy_" + std::string(postgres() ? "pg" : "maria"));
  auto slow = std::async(std::launch::async, [this, &lock] { return run(lock.waiting_statement("holds_the_pool")); });
  ASSERT_TRUE(testing::statement_starts(GetParam(), url_, "holds_the_pool"));
  const auto started = std::chrono::steady_clock::now();
  const auto [status, message] = failure("SELECT 1", owner_);
  const auto waited = std::chrono::steady_clock::now() - started;
  // 503, not an answer, says it stopped waiting while the slow statement
  // still held its connection; the wait is at least the pool's.
  EXPECT_EQ(status, 503) << message;
  EXPECT_GE(waited, std::chrono::milliseconds(400));
  lock.release();
  EXPECT_NO_THROW(slow.get());
  EXPECT_EQ(json::dump(run("SELECT 1 AS one")), R"([{"one":1}])");
}

// A full pool refuses as every bounded count of work at once does: 503 with
// Retry-After, naming the setting whose bound kept the call out (the stored
// connection's own pool, or the server's connections of every pool), and
// counted where the server sheds load. Pools of their own, so no idle
// connection another test left makes room.
TEST_P(ConnectionPoolTest, AFullPoolRefusesNamingTheBoundThatKeptTheCallOut) {
  struct Case {
    std::size_t pool_size;
    std::size_t max_connections;
    const char* second_owner;  // of the call refused, while the first holds its connection
    const char* named;
  };
  const Case cases[] = {
      {1, 64, "first", "VESK_SQL_POOL_SIZE = 1"},
      {4, 1, "second", "1 database connections of the server (VESK_SQL_MAX_CONNECTIONS)"},
  };
  const auto& point = host::runtime::shedding_point(host::runtime::ShedAt::sql_connections);
  EXPECT_EQ(point.retry(), host::runtime::RetryRule::in_a_second);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    SqlSettings settings = settings_;
    settings.pool_size = c.pool_size;
    settings.max_connections = c.max_connections;
    settings.pool_wait = std::chrono::milliseconds(100);
    const ConnectionPools::Connect connect = [&] {
      ConnectionTarget target = parse_connection_target(url_);
      pin_allowed_addresses(target, settings.allow_loopback);
      return std::make_unique<DatabaseConnection>(target, settings);
    };
    ConnectionPools pools;
    const ConnectionPools::Lease held = pools.acquire(ConnectionPools::key_of("first", url_), "first", connect, settings);
    const std::size_t refused_before = point.refused();
    std::optional<web::StopAnswer> answer;
    try {
      (void)pools.acquire(ConnectionPools::key_of(c.second_owner, url_), c.second_owner, connect, settings);
    } catch (const host::runtime::WorkRefused& refused) {
      EXPECT_EQ(refused.reason(), host::runtime::StopReason::permits_taken);
      answer = web::stop_answer(refused);
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503) << answer->detail;
    EXPECT_EQ(answer->headers.value_or("Retry-After", ""), "1");
    EXPECT_NE(answer->detail.find(c.named), std::string::npos) << answer->detail;
    EXPECT_EQ(point.refused(), refused_before + 1);
  }
}

// Calls waiting for a connection are each served as one comes back, whether
// their pool's own size or the server's cap on every pool's connections held
// them out: a connection coming back wakes a call that can take it (of its
// pool, or one held out by the server's cap, which closes it to open its
// own). A call whose wake went astray would wait the whole minute and be
// refused. Pools of their own, so no idle connection another test left
// makes room; each waiting call its own client key's, so none waits past its
// key's room.
TEST_P(ConnectionPoolTest, CallsWaitingForAConnectionAreEachServedAsOneComesBack) {
  struct Case {
    std::size_t pool_size;
    std::size_t max_connections;
    const char* what;
  };
  const Case cases[] = {
      {1, 64, "the pool's own size"},
      {4, 1, "the server's cap on every pool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SqlSettings settings = settings_;
    settings.pool_size = c.pool_size;
    settings.max_connections = c.max_connections;
    settings.pool_wait = std::chrono::seconds(60);
    const ConnectionPools::Connect connect = [&] {
      ConnectionTarget target = parse_connection_target(url_);
      pin_allowed_addresses(target, settings.allow_loopback);
      return std::make_unique<DatabaseConnection>(target, settings);
    };
    ConnectionPools pools;
    // The first call holds its connection while the others line up behind it,
    // of its own pool and of another.
    auto first = std::make_unique<ConnectionPools::Lease>(
        pools.acquire(ConnectionPools::key_of("first", url_), "first", connect, settings));
    constexpr int kCalls = 6;
    std::vector<host::runtime::MemoryOwner> keys;
    for (int i = 0; keys.size() < kCalls; ++i) {
      const auto key = host::runtime::MemoryBudget::owner_of("caller-" + std::to_string(i), "");
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    std::atomic<int> asking{0};
    std::vector<std::future<void>> calls;
    for (int i = 0; i < kCalls; ++i) {
      const std::string owner = i % 2 == 0 ? "first" : "second";
      calls.push_back(std::async(std::launch::async, [&, owner, key = keys[i]] {
        const host::runtime::MemoryOwnerScope scope(key);
        ++asking;
        const ConnectionPools::Lease lease = pools.acquire(ConnectionPools::key_of(owner, url_), owner, connect, settings);
      }));
    }
    ASSERT_TRUE(vesk::testing::comes_true([&] { return asking.load() == kCalls; }));
    first.reset();
    for (auto& call : calls) EXPECT_NO_THROW(call.get());
  }
}

// Pools of `pool_size` connections each, `max_connections` on the whole
// server, waiting `wait` for one; a call made as the work of client key
// `key` on stored connection `stored`.
struct KeyedPools {
  KeyedPools(const ConnectionPoolTest& test, std::chrono::milliseconds wait, std::size_t pool_size = 1,
             std::size_t max_connections = 2)
      : url(test.url()) {
    settings = test.settings();
    settings.pool_size = pool_size;
    settings.max_connections = max_connections;
    settings.pool_wait = wait;
  }
  static host::runtime::MemoryOwner owner(const char* key) { return host::runtime::MemoryBudget::owner_of(key, ""); }
  ConnectionPools::Lease acquire(const char* key, const std::string& stored) {
    const host::runtime::MemoryOwnerScope scope(owner(key));
    const ConnectionPools::Connect connect = [this] {
      ConnectionTarget target = parse_connection_target(url);
      pin_allowed_addresses(target, settings.allow_loopback);
      return std::make_unique<DatabaseConnection>(target, settings);
    };
    return pools.acquire(ConnectionPools::key_of(stored, url), stored, connect, settings);
  }

  std::string url;
  SqlSettings settings;
  ConnectionPools pools;
};

// Calls of client keys on threads of their own: each holds the connection
// it was given until it is ended.
class KeyedCalls {
 public:
  explicit KeyedCalls(KeyedPools& keyed) : keyed_(keyed) {}
  ~KeyedCalls() { end_all(); }
  KeyedCalls(const KeyedCalls&) = delete;
  KeyedCalls& operator=(const KeyedCalls&) = delete;

  // Starts a call of `key` on `stored`; its number.
  std::size_t start(const char* key, const std::string& stored) {
    auto call = std::make_unique<Call>();
    call->key = key;
    call->thread = std::thread([this, &state = *call, stored] {
      try {
        const ConnectionPools::Lease lease = keyed_.acquire(state.key, stored);
        state.served = true;
        state.end.get_future().wait();
      } catch (const std::exception& e) {
        const std::lock_guard lock(mutex_);
        state.refused = e.what();
      }
      state.done = true;
    });
    calls_.push_back(std::move(call));
    return calls_.size() - 1;
  }
  [[nodiscard]] bool served(std::size_t call) const { return calls_[call]->served; }
  // Whether `call` was served, or refused.
  [[nodiscard]] bool answered(std::size_t call) const { return calls_[call]->served || calls_[call]->done; }
  // Whether every call is served or waits: none was refused.
  [[nodiscard]] bool none_refused() const {
    return std::none_of(calls_.begin(), calls_.end(), [](const auto& call) { return call->done && !call->ended; });
  }
  // Calls (of `key`) served and not ended.
  [[nodiscard]] std::size_t holding(const char* key = nullptr) const {
    std::size_t count = 0;
    for (const auto& call : calls_) {
      count += (key == nullptr || std::string(call->key) == key) && call->served && !call->ended ? 1 : 0;
    }
    return count;
  }
  // Ends a served call of `key` (the first served), once its connection went back.
  void end_one_of(const char* key) {
    for (const auto& call : calls_) {
      if (std::string(call->key) == key && call->served && !call->ended) {
        end(*call);
        return;
      }
    }
    ADD_FAILURE() << "no call of " << key << " holds a connection";
  }
  // Ends every call, each served in turn as the ones before it end.
  void end_all() {
    for (bool left = true; left;) {
      left = false;
      for (const auto& call : calls_) {
        if (call->ended) continue;
        left = true;
        if (call->served || call->done) end(*call);
      }
      if (left) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  [[nodiscard]] std::string refusals() const {
    const std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& call : calls_) all += call->refused.empty() ? "" : call->refused + "\n";
    return all;
  }

 private:
  struct Call {
    const char* key = "";
    std::thread thread;
    std::promise<void> end;
    std::atomic<bool> served{false};
    std::atomic<bool> done{false};
    bool ended = false;
    std::string refused;
  };
  static void end(Call& call) {
    call.end.set_value();
    call.thread.join();
    call.ended = true;
  }

  KeyedPools& keyed_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Call>> calls_;
};

// The server's connections are one fair queue of client keys. Key B holds
// all of them, with calls of its own waiting behind them; key C holds the one
// the reserve past the bound gives it and waits for more; key A asks once.
// The first connection B is done with goes to A, holding none (ahead of C's
// and B's waiters, and whatever B keeps asking): B closes it rather than keep
// it for its own calls. From then on each waiting key converges to a fair
// part of the bound as B's calls end and come again. Else A waits for as long
// as B keeps its statements coming, and C keeps one connection of eight.
TEST_P(ConnectionPoolTest, AKeyHoldingTheServersConnectionsGivesTheNextToAnotherKeysCall) {
  constexpr std::size_t kBound = 8;  // a reserve of one past it
  KeyedPools keyed(*this, std::chrono::minutes(1), kBound, kBound);
  const ConnectionPools& pools = keyed.pools;
  const auto held = [&](const char* key) { return pools.held_by(KeyedPools::owner(key)); };
  KeyedCalls calls(keyed);
  for (std::size_t i = 0; i < kBound; ++i) calls.start("B", "b");
  ASSERT_TRUE(vesk::testing::comes_true([&] { return calls.holding("B") == kBound || !calls.none_refused(); }));
  ASSERT_EQ(calls.holding("B"), kBound) << calls.refusals();
  calls.start("B", "b");
  calls.start("B", "b");
  ASSERT_TRUE(vesk::testing::comes_true([&] { return pools.waiting_for_own_pools() == 2; }));
  const std::size_t first_of_c = calls.start("C", "c");
  ASSERT_TRUE(vesk::testing::comes_true([&] { return calls.answered(first_of_c); }));
  ASSERT_TRUE(calls.served(first_of_c)) << calls.refusals();
  for (std::size_t i = 1; i < kBound; ++i) calls.start("C", "c");
  ASSERT_TRUE(vesk::testing::comes_true([&] { return pools.waiting_for_server_room() == kBound - 1; }));
  const std::size_t a = calls.start("A", "a");
  ASSERT_TRUE(vesk::testing::comes_true([&] { return pools.waiting_for_server_room() == kBound; }));
  ASSERT_NE(KeyedPools::owner("A").key, KeyedPools::owner("B").key);
  ASSERT_NE(KeyedPools::owner("A").key, KeyedPools::owner("C").key);
  ASSERT_NE(KeyedPools::owner("B").key, KeyedPools::owner("C").key);

  calls.end_one_of("B");
  ASSERT_TRUE(vesk::testing::comes_true([&] { return calls.answered(a); }));
  ASSERT_TRUE(calls.served(a)) << calls.refusals();
  EXPECT_EQ(held("A"), 1U);
  EXPECT_EQ(held("C"), 1U) << "C's second came before A's first";
  EXPECT_EQ(held("B"), kBound - 1);
  calls.end_one_of("A");

  // B's calls end one by one and B asks again each time: what each frees
  // goes to the waiting key holding fewest, or stays B's only once B holds
  // no more than C would take from it.
  for (std::size_t round = 0; round < 2 * kBound; ++round) {
    ASSERT_TRUE(vesk::testing::comes_true([&] { return calls.holding() == kBound + 1 || !calls.none_refused(); }));
    ASSERT_EQ(calls.holding(), kBound + 1) << calls.refusals();
    calls.end_one_of("B");
    calls.start("B", "b");
  }
  ASSERT_TRUE(vesk::testing::comes_true([&] { return calls.holding() == kBound + 1 || !calls.none_refused(); }));
  ASSERT_EQ(calls.holding(), kBound + 1) << calls.refusals();
  EXPECT_GE(held("C"), kBound / 2);
  EXPECT_GE(held("B"), kBound / 2);
  EXPECT_EQ(held("B") + held("C"), kBound + 1);
  EXPECT_EQ(calls.refusals(), "");
}

// What a call waiting for a database connection holds meanwhile is its
// key's memory in the budget, whichever bound it waits behind (its own
// pool's size, or the server's connections), counted once, and given back
// once it is served. Thousands of waiting calls are refused for memory
// before they pass the budget, as any bytes are.
TEST_P(ConnectionPoolTest, ACallWaitingForAConnectionIsCountedInTheMemoryBudget) {
  struct Case {
    std::size_t pool_size;
    const char* what;
  };
  const Case cases[] = {{1, "its own pool's size"}, {2, "the server's connections"}};
  const auto waiting_bytes = [] { return host::runtime::memory_budget().used(host::runtime::HeldFor::waiting); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One on the server: B holds it, C the reserve's one past it.
    KeyedPools keyed(*this, std::chrono::minutes(1), c.pool_size, 1);
    KeyedCalls calls(keyed);
    const std::size_t b = calls.start("B", "b");
    const std::size_t c_first = calls.start("C", "c");
    ASSERT_TRUE(vesk::testing::comes_true([&] { return calls.answered(b) && calls.answered(c_first); }));
    ASSERT_TRUE(calls.served(b) && calls.served(c_first)) << calls.refusals();
    const std::size_t before = waiting_bytes();
    const std::size_t waiter = calls.start("C", "c");
    ASSERT_TRUE(vesk::testing::comes_true([&] {
      return keyed.pools.waiting_for_own_pools() + keyed.pools.waiting_for_server_room() == 1;
    }));
    EXPECT_TRUE(vesk::testing::comes_true(
        [&] { return waiting_bytes() == before + host::runtime::FairQueue::kWaiterBytes; }))
        << waiting_bytes() - before;
    calls.end_one_of("C");
    ASSERT_TRUE(vesk::testing::comes_true([&] { return calls.answered(waiter); }));
    ASSERT_TRUE(calls.served(waiter)) << calls.refusals();
    EXPECT_EQ(waiting_bytes(), before);
  }
}

// A key's calls wait for their pools' connections only as many at once as
// the server has connections: one more is refused at once, not after its
// wait, so a key's slow statements on one stored connection never pile up
// as requests under way that every key's requests need. Another key's call
// is not counted against it.
TEST_P(ConnectionPoolTest, AKeysCallsQueueForItsPoolsOnlySoFar) {
  KeyedPools keyed(*this, std::chrono::hours(1));
  ConnectionPools& pools = keyed.pools;
  const auto as_key = [&](const char* key, const std::string& stored) { return keyed.acquire(key, stored); };
  auto held_b = std::make_unique<ConnectionPools::Lease>(as_key("B", "b"));
  auto held_a = std::make_unique<ConnectionPools::Lease>(as_key("A", "a"));
  std::vector<std::future<void>> waiting;
  for (const char* key : {"B", "B", "A"}) {
    waiting.push_back(std::async(std::launch::async, [&, key] {
      const ConnectionPools::Lease lease = as_key(key, std::string(key) == "B" ? "b" : "a");
    }));
  }
  ASSERT_TRUE(vesk::testing::comes_true([&] { return pools.waiting_for_own_pools() == 3; }));
  auto refused = std::async(std::launch::async, [&] {
    try {
      (void)as_key("B", "b");
    } catch (const host::runtime::WorkRefused& e) {
      return std::string(e.what());
    }
    return std::string("served");
  });
  // Refused at once: the calls before it wait for an hour if nobody ends them.
  ASSERT_EQ(refused.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  EXPECT_NE(refused.get().find("already wait for 2 database connections"), std::string::npos);
  held_b.reset();
  held_a.reset();
  for (auto& call : waiting) EXPECT_NO_THROW(call.get());
}

TEST_P(ConnectionPoolTest, IdleConnectionsCloseAfterTheirTime) {
  settings_.pool_idle = std::chrono::seconds(1);
  const long id = session_id();
  EXPECT_TRUE(session_closes(id));
  settings_.pool_idle = std::chrono::seconds(60);
  (void)session_id();  // back to the default for the tests after this one
}

// The server's bound on SQL connections is in the start-up list of the
// places that turn work away as soon as the plugin is built, before any
// call has found a pool full.
TEST(SqlConnectionBoundTest, IsListedWithItsSettingFromTheStart) {
  std::string directory = (std::filesystem::temp_directory_path() / "vesk-sql-bound-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  {
    server::HostServices services(std::make_shared<const host::ConfigService>(
        std::map<std::string, std::string>{{"VESK_DATA_DIR", directory}, {"VESK_SQL_MAX_CONNECTIONS", "48"}}, false));
    const SqlApiPlugin plugin(server::PluginContext{services, std::make_shared<handler::Router>()});
    EXPECT_EQ(host::runtime::shedding_point(host::runtime::ShedAt::sql_connections).bound(), 48U);
    EXPECT_NE(host::runtime::describe_shedding_points().find("SQL connections (VESK_SQL_MAX_CONNECTIONS = 48)"),
              std::string::npos)
        << host::runtime::describe_shedding_points();
  }
  std::filesystem::remove_all(directory);
}

INSTANTIATE_TEST_SUITE_P(Backends, ConnectionPoolTest, ::testing::Values(kPostgres, kMariaDb), testing::database_name);

}  // namespace
}  // namespace vesk::sql::services
