// Every bound a request holds is one fair queue: key B fills it, key C holds
// what the bound lends past it at once (its reserve, one unit for C), and
// key A, asking once from B's own address and from another, is served by the
// first unit that frees (or at once, from a reserve), ahead of B's and C's
// calls waiting for theirs. Served so, A waits no longer than B's shortest
// piece of work, whatever B and C keep asking.

#include "document/conversion_permits.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/memory_budget_limits.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/blocking_lane.hpp"
#include "host/runtime/fair_queue.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_context.hpp"
#include "raw_http.hpp"
#include "web/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Named apart: the tests of a module are built together in one unit.
namespace vesk::web::fair_bounds {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using vesk::testing::comes_true;

constexpr std::size_t kMiB = std::size_t{1} << 20U;

// Holds the test asks for by name, each ended when the test lets it go.
class Holds {
 public:
  // Marks `name` as holding its unit and waits until it is let go (on a
  // fiber it gives its carrier up meanwhile; on a lane's thread it sleeps).
  void hold(const std::string& name) {
    {
      const std::lock_guard lock(mutex_);
      state_[name] = State::holding;
    }
    while (!let_go(name)) host::runtime::sleep_for(5ms);
    const std::lock_guard lock(mutex_);
    state_[name] = State::done;
  }
  void release(const std::string& name) {
    const std::lock_guard lock(mutex_);
    released_[name] = true;
  }
  void release_all() {
    const std::lock_guard lock(mutex_);
    all_ = true;
  }
  [[nodiscard]] bool holding(const std::string& name) {
    const std::lock_guard lock(mutex_);
    const auto found = state_.find(name);
    return found != state_.end() && found->second != State::none;
  }
  [[nodiscard]] std::size_t holding_count(const std::string& prefix) {
    const std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [name, state] : state_) count += name.starts_with(prefix) && state == State::holding ? 1 : 0;
    return count;
  }

 private:
  enum class State { none, holding, done };
  bool let_go(const std::string& name) {
    const std::lock_guard lock(mutex_);
    return all_ || released_[name];
  }
  std::mutex mutex_;
  std::map<std::string, State> state_;
  std::map<std::string, bool> released_;
  bool all_ = false;
};

// One bound a request can hold: how a route takes one of its units (and runs
// `work` holding it), how many it has, lends past it and has waiting.
struct Bound {
  const char* name;
  std::size_t capacity;
  std::size_t reserve;
  std::function<void(std::size_t)> set_capacity;
  std::function<std::size_t()> capacity_now;
  std::function<void(const std::function<void()>&)> with_unit;
  std::function<std::size_t()> waiting;
};

// A server whose keyed route `/hold/{bound}/{name}` runs as the key it names
// (as a route does once its key is checked), takes one unit of the bound and
// holds it until the test lets `name` go.
struct FairServer {
  explicit FairServer(const std::vector<Bound>& bounds, Holds& holds) {
    app->get("/hold/{bound}/{name}", [&bounds, &holds](Request& request) {
      const std::string key = *request.headers.find("X-Api-Key");
      const std::string name = *request.path_params.find("name");
      const host::runtime::ContextScope as_key(
          host::runtime::current_context().counted_under(host::runtime::MemoryBudget::owner_of(key, "")));
      for (const Bound& bound : bounds) {
        if (*request.path_params.find("bound") == bound.name) bound.with_unit([&] { holds.hold(name); });
      }
      return text_response("held " + name);
    });
    ServerSettings settings;
    settings.keep_alive_seconds = 600;
    settings.read_timeout_seconds = 600;
    settings.write_timeout_seconds = 600;
    server = std::make_unique<HttpServer>(app, settings);
    port = server->start("127.0.0.1", 0);
  }
  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

// A request that holds `name` of `bound` as `key` from `from`, sent on a
// connection of its own and answered once the test lets it go.
class Ask {
 public:
  Ask(int port, const char* from, const std::string& key, const std::string& bound, const std::string& name)
      : connection_(std::make_unique<RawConnection>(port, from)) {
    EXPECT_TRUE(connection_->send("GET /hold/" + bound + "/" + name + " HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + key +
                                  "\r\n\r\n"));
  }
  // The answer's status, once it came.
  int status() {
    const std::string received = connection_->read_until("\r\n\r\n");
    return received.size() >= 12 ? std::stoi(received.substr(9, 3)) : 0;
  }

 private:
  std::unique_ptr<RawConnection> connection_;
};

TEST(FairBoundsTransportTest, AKeyAskingOnceIsServedByTheFirstUnitThatFreesBesideTwoOthersHoldingEveryBound) {
  // A key's share of a bound is half of it, as half the budget is a key's.
  const fakes::MemoryBudgetLimits limits(1024 * kMiB, 512 * kMiB, 512 * kMiB);
  auto& lane = host::runtime::blocking_lane(host::runtime::Lane::sql);
  auto& conversions = document::conversion_permits();
  const std::vector<Bound> bounds = {
      {"sql-lane", 4, host::runtime::FairQueue::reserve_of(4), [&](std::size_t n) { lane.set_threads(n); },
       [&] { return lane.threads_limit(); }, [&](const std::function<void()>& work) { lane.run(work); },
       [&] { return lane.waiting_turn(); }},
      {"conversions", 4, 0, [&](std::size_t n) { conversions.set_capacity(n); },
       [&] { return conversions.capacity(); },
       [&](const std::function<void()>& work) {
         const host::runtime::FairQueue::Unit unit = conversions.acquire();
         work();
       },
       [&] { return conversions.waiting(); }},
  };
  for (const Bound& bound : bounds) {
    SCOPED_TRACE(bound.name);
    const std::size_t before = bound.capacity_now();
    bound.set_capacity(bound.capacity);
    Holds holds;
    FairServer served(bounds, holds);
    const auto ask = [&](const char* from, const char* key, const std::string& name) {
      return std::make_unique<Ask>(served.port, from, key, bound.name, name);
    };
    std::vector<std::unique_ptr<Ask>> asks;
    // B fills the bound from 127.0.0.1.
    for (std::size_t i = 0; i < bound.capacity; ++i) asks.push_back(ask("127.0.0.1", "tenant-b", "b" + std::to_string(i)));
    ASSERT_TRUE(comes_true([&] { return holds.holding_count("b") == bound.capacity; }));
    // C holds what the bound lends past it (one unit at most each), and asks for one more.
    std::size_t waiting = 0;
    if (bound.reserve > 0) {
      asks.push_back(ask("127.0.0.3", "tenant-c", "c0"));
      ASSERT_TRUE(comes_true([&] { return holds.holding("c0"); })) << "the reserve served C at once";
      asks.push_back(ask("127.0.0.3", "tenant-c", "c-waits"));
      ASSERT_TRUE(comes_true([&] { return bound.waiting() == 1; }));
      waiting = 1;
    }
    // B asks for as many more as it may have waiting.
    for (std::size_t i = 0; i < bound.capacity; ++i) {
      asks.push_back(ask("127.0.0.1", "tenant-b", "b-waits" + std::to_string(i)));
      ASSERT_TRUE(comes_true([&] { return bound.waiting() == waiting + 1; })) << i;
      ++waiting;
    }
    // A asks once from B's address, then once from another: each time one of
    // B's units frees, and it is A's, never a waiter's of B or C.
    std::size_t freed = 0;
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
      SCOPED_TRACE(from);
      const std::string name = std::string("a-from-") + from;
      auto a = ask(from, "tenant-a", name);
      ASSERT_TRUE(comes_true([&] { return bound.waiting() == waiting + 1; })) << "A waits its turn";
      const std::size_t b_waiters_served = holds.holding_count("b-waits");
      const bool c_served = holds.holding("c-waits");
      holds.release("b" + std::to_string(freed++));
      ASSERT_TRUE(comes_true([&] { return holds.holding(name); })) << "the freed unit went to another";
      EXPECT_EQ(bound.waiting(), waiting) << "B's and C's calls still wait";
      EXPECT_EQ(holds.holding_count("b-waits"), b_waiters_served);
      EXPECT_EQ(holds.holding("c-waits"), c_served);
      // A's unit, once done, goes to the next in turn: C's before B's.
      holds.release(name);
      EXPECT_EQ(a->status(), 200);
      ASSERT_TRUE(comes_true([&] { return bound.waiting() == waiting - 1; }));
      --waiting;
      if (bound.reserve > 0 && freed == 1) {
        EXPECT_TRUE(comes_true([&] { return holds.holding("c-waits"); }));
      }
    }
    holds.release_all();
    for (auto& each : asks) EXPECT_EQ(each->status(), 200);
    bound.set_capacity(before);
  }
}

}  // namespace
}  // namespace vesk::web::fair_bounds
