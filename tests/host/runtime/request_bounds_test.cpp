#include "host/runtime/fan_out.hpp"

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_in_flight.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/page_walk.hpp"
#include "host/runtime/work_limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::host::runtime {
namespace {

using namespace std::chrono_literals;
using vesk::testing::comes_true;

// Counts the items inside their call at once, as a fake service counts the
// calls in flight; each item stays a little so that overlap past a bound
// can show, and the first stays until another has come in, so that overlap
// within it shows however slowly the others are started.
class InFlight {
 public:
  void enter() {
    const int now = ++current_;
    int peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    sleep_for(2ms);
    if (!first_came_.exchange(true)) {
      EXPECT_TRUE(comes_true([&] { return peak_.load() > 1; })) << "no second call";
    }
    --current_;
  }
  [[nodiscard]] int peak() const { return peak_.load(); }

 private:
  std::atomic<int> current_{0};
  std::atomic<int> peak_{0};
  std::atomic<bool> first_came_{false};
};

class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    limits_.per_request = 4;
    limits_.per_credential = 3;
    limits_.retry_attempts = 3;
    limits_.retry_wait_limit = std::chrono::seconds(5);
    set_work_limits(limits_);
  }
  void TearDown() override { set_work_limits(WorkLimits{}); }

  static std::vector<int> numbers(int count) {
    std::vector<int> out(static_cast<std::size_t>(count));
    std::iota(out.begin(), out.end(), 0);
    return out;
  }

  WorkLimits limits_;
  Executor executor_{32};
  // Each test is the work of one request, opened here as an edge opens it:
  // its fan-outs, nested ones included, share that request's bound.
  const ContextScope request_{WorkContext{std::make_shared<Requester>()}};
};

TEST_F(FanOutTest, KeepsOrderAndRunsAtMostThePerRequestBound) {
  InFlight calls;
  const auto results = fan_out(executor_, numbers(60), [&](int n) {
    calls.enter();
    return n * 2;
  });
  ASSERT_EQ(results.size(), 60U);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], i * 2);
  EXPECT_LE(calls.peak(), 4);
  EXPECT_GT(calls.peak(), 1);
}

TEST_F(FanOutTest, NestedFanOutsShareTheRequestsBound) {
  InFlight calls;
  const auto results = fan_out(executor_, numbers(6), [&](int outer) {
    const auto inner = fan_out(executor_, numbers(10), [&](int n) {
      calls.enter();
      return n;
    });
    return outer + static_cast<int>(inner.size());
  });
  EXPECT_EQ(results.back(), 15);
  EXPECT_LE(calls.peak(), 4);
}

TEST_F(FanOutTest, RequestsOfOneCredentialShareItsBound) {
  InFlight same;
  InFlight other;
  std::vector<std::thread> requests;
  for (int r = 0; r < 4; ++r) {
    requests.emplace_back([&, r] {
      const RequesterScope scope(std::make_shared<Requester>());
      InFlight& calls = r == 3 ? other : same;
      (void)fan_out(executor_, numbers(30), [&](int n) {
        calls.enter();
        return n;
      }, {.credential = r == 3 ? "token-b" : "token-a"});
    });
  }
  for (auto& request : requests) request.join();
  // Three requests of 4 lanes each, but one credential: never more than its 3.
  EXPECT_LE(same.peak(), 3);
  EXPECT_GE(other.peak(), 1);
}

TEST_F(FanOutTest, NestedFanOutOfTheSameCredentialDoesNotWaitOnItself) {
  limits_.per_credential = 1;
  set_work_limits(limits_);
  const auto results = fan_out(executor_, numbers(4), [&](int outer) {
    const auto inner = fan_out(executor_, numbers(5), [](int n) { return n; }, {.credential = "token"});
    return outer + inner.back();
  }, {.credential = "token"});
  EXPECT_EQ(results, (std::vector<int>{4, 5, 6, 7}));
}

struct SlowDown : std::runtime_error {
  explicit SlowDown(std::chrono::milliseconds after) : std::runtime_error("slow down"), after(after) {}
  std::chrono::milliseconds after;
};

std::optional<std::chrono::milliseconds> slow_down_after(const std::exception_ptr& failure, int) {
  try {
    std::rethrow_exception(failure);
  } catch (const SlowDown& e) {
    return e.after;
  } catch (...) {
    return std::nullopt;
  }
}

TEST_F(FanOutTest, RetriesWhatTheServiceAsksToRetry) {
  struct Case {
    const char* name;
    std::chrono::milliseconds asked;
    int failures;        // answers "slow down" this many times first
    bool succeeds;
    int expected_calls;  // of the item that is slowed down
  };
  const Case cases[]{
      {"one pause, then served", 1ms, 1, true, 2},
      {"asked too often: the last failure stands", 1ms, 5, false, 3},
      {"asked to wait past the limit: fails at once", 60s, 1, false, 1},
      {"asked to wait a negative time: fails at once", -1ms, 1, false, 1},
      {"asked to wait longer than a clock can count: fails at once", std::chrono::milliseconds::max(), 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    auto run = [&] {
      return fan_out(executor_, numbers(3), [&](int n) {
        if (n == 1 && calls.fetch_add(1) < c.failures) throw SlowDown(c.asked);
        return n;
      }, {.retry_after = slow_down_after});
    };
    if (c.succeeds) {
      EXPECT_EQ(run(), (std::vector<int>{0, 1, 2}));
    } else {
      EXPECT_THROW((void)run(), SlowDown);
    }
    EXPECT_EQ(calls.load(), c.expected_calls);
  }
}

TEST_F(FanOutTest, TheFirstFailureStopsNewItems) {
  limits_.per_request = 1;  // one lane: the order of calls is the items' order
  set_work_limits(limits_);
  std::atomic<int> calls{0};
  EXPECT_THROW((void)fan_out(executor_, numbers(50), [&](int n) {
    ++calls;
    if (n == 2) throw std::runtime_error("boom");
    return n;
  }), std::runtime_error);
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(FanOutTest, NoItemStartsAfterTheCallerHangsUp) {
  std::atomic<bool> gone{false};
  std::atomic<int> after_hang_up{0};
  std::atomic<int> calls{0};
  const RequesterScope scope(std::make_shared<Requester>([&] { return gone.load(); }));
  try {
    (void)fan_out(executor_, numbers(200), [&](int) {
      if (gone.load()) ++after_hang_up;
      if (++calls == 10) gone = true;
      sleep_for(1ms);
      return 0;
    });
    FAIL() << "a caller that hung up got an answer";
  } catch (const RequesterStopped& e) {
    EXPECT_EQ(e.reason(), StopReason::hung_up);
  }
  // Items already inside their call when the caller left may finish it; none starts later.
  EXPECT_LE(after_hang_up.load(), 3);
  EXPECT_LT(calls.load(), 20);
}

TEST_F(FanOutTest, APauseEndsWhenTheCallerHangsUp) {
  std::atomic<bool> gone{false};
  std::atomic<int> calls{0};
  const RequesterScope scope(std::make_shared<Requester>([&] { return gone.load(); }));
  EXPECT_THROW((void)fan_out(executor_, numbers(1), [&](int) -> int {
    ++calls;
    gone = true;
    throw SlowDown(4s);
  }, {.retry_after = slow_down_after}), RequesterStopped);
  EXPECT_EQ(calls.load(), 1);
}

// A keeping walk stops at its cap of items held, a counting walk only at its
// budget of bytes read: a listing of many small pages is counted whole.
TEST(PageWalkTest, StopsAtItsBoundAndSaysSo) {
  struct Case {
    const char* name;
    PageWalk walk;
    std::size_t items_per_page;
    std::size_t bytes_per_page;
    int pages;  // read before the bound
    const char* named;
  };
  const Case cases[]{
      {"keeping: 250 items of 100 a page", PageWalk(250), 100, 10, 3, "VESK_MAX_ITEMS_PER_WALK"},
      {"keeping: exactly the cap", PageWalk(300), 100, 10, 3, "VESK_MAX_ITEMS_PER_WALK"},
      {"counting: items do not count, bytes do", PageWalk::counting(10'000), 100, 10, 1000,
       "VESK_MAX_BYTES_PER_COUNTING_WALK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageWalk walk = c.walk;
    int pages = 0;
    while (walk.next_page()) {
      ++pages;
      walk.add_items(c.items_per_page);
      walk.add_bytes(c.bytes_per_page);
    }
    EXPECT_EQ(pages, c.pages);
    EXPECT_TRUE(walk.cut());

    PageWalk refusing = c.walk;
    try {
      for (int page = 0; page <= c.pages; ++page) {
        refusing.next_page_or_refuse("listing of comments");
        refusing.add_items(c.items_per_page);
        refusing.add_bytes(c.bytes_per_page);
      }
      FAIL() << "the bound was passed";
    } catch (const PageCapReached& e) {
      EXPECT_EQ(e.reason(), StopReason::over_cap);
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
      EXPECT_EQ(refusing.pages_read(), static_cast<std::size_t>(c.pages));
    }
  }
}

// A walk ends with its caller's time: no page is read past the deadline.
TEST(PageWalkTest, ReadsNoPageAfterTheCallersDeadline) {
  const RequesterScope scope(std::make_shared<Requester>(std::function<bool()>{}, Requester::Clock::now() - 1ms));
  PageWalk walk = PageWalk::counting();
  try {
    (void)walk.next_page();
    FAIL() << "a page was read past the deadline";
  } catch (const RequesterStopped& e) {
    EXPECT_EQ(e.reason(), StopReason::deadline);
  }
  EXPECT_EQ(walk.pages_read(), 0U);
}

TEST(PageWalkTest, ReadsNoPageAfterTheCallerHangsUp) {
  std::atomic<bool> gone{false};
  const RequesterScope scope(std::make_shared<Requester>([&] { return gone.load(); }));
  PageWalk walk(100);
  EXPECT_TRUE(walk.next_page());
  gone = true;
  EXPECT_THROW((void)walk.next_page(), RequesterStopped);
  EXPECT_EQ(walk.pages_read(), 1U);
}

}  // namespace
}  // namespace vesk::host::runtime

namespace vesk::host::runtime {
namespace {

// An operation's own time is not cut to the request that carries it, yet the
// caller's hang-up still ends it, and its bytes count against the same key and user.
TEST(WorkContextTest, WithTimeHasItsOwnTimeAndHangsUpWithItsCaller) {
  std::atomic<bool> gone{false};
  // A request whose own time has run out already.
  const auto request = std::make_shared<Requester>([&gone] { return gone.load(); }, Requester::Clock::now() - 1ms);
  const ContextScope outer(WorkContext{request, {7, 70}});
  WorkContext operation = current_context().with_time(1h);
  EXPECT_EQ(operation.memory_owner, (MemoryOwner{7, 70}));
  EXPECT_EQ(work_in_flight(WorkKind::operation), 1U);
  ASSERT_TRUE(operation.deadline().is_set());
  EXPECT_GT(operation.deadline().when(), Requester::Clock::now() + 50min);
  // A shorter own time binds too, even inside a longer request.
  EXPECT_LT(current_context().with_time(1s).deadline().when(), Requester::Clock::now() + 2s);
  EXPECT_TRUE(request->stopped());
  EXPECT_FALSE(operation.stopped());
  {
    const ContextScope inside(operation);
    EXPECT_NO_THROW(stop_if_requester_left());
    EXPECT_EQ(current_memory_owner(), (MemoryOwner{7, 70}));
  }
  gone = true;
  EXPECT_TRUE(operation.requester->hung_up());
  try {
    const ContextScope inside(operation);
    stop_if_requester_left();
    ADD_FAILURE() << "a hung-up caller's operation went on";
  } catch (const RequesterStopped& e) {
    EXPECT_EQ(e.reason(), StopReason::hung_up);
  }
  // Counted while it lives: what a stopping process waits for.
  operation = {};
  EXPECT_EQ(work_in_flight(WorkKind::operation), 0U);
}

TEST(WorkContextTest, WithoutACallerOnlyItsTimeBindsIt) {
  EXPECT_FALSE(current_context().with_time(1h).stopped());
  const auto operation = current_context().with_time(0ms);
  EXPECT_FALSE(operation.requester->hung_up());
  EXPECT_TRUE(operation.stopped());
  EXPECT_EQ(operation.requester->stop_reason(), StopReason::deadline);
}

// A detached step runs after its caller hung up or ran out of time, under its
// own limit, still counting its bytes against the caller's key; the process
// waits for the steps under way.
TEST(DetachedStepTest, RunsForNobodyButItsOwnLimitAndIsWaitedFor) {
  const auto request = std::make_shared<Requester>([] { return true; }, Requester::Clock::now() - 1ms);
  const ContextScope outer(WorkContext{request, {9, 90}});
  ASSERT_THROW(stop_if_requester_left(), RequesterStopped);
  const int answer = run_detached("a test step", [] {
    stop_if_requester_left();
    EXPECT_EQ(current_memory_owner(), (MemoryOwner{9, 90}));
    EXPECT_EQ(work_in_flight(WorkKind::detached_step), 1U);
    return 42;
  });
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(work_in_flight(WorkKind::detached_step), 0U);
  EXPECT_TRUE(wait_until_no_work_in_flight(Deadline::after(0ms)));
  // Its own limit ends it as a deadline ends any work.
  EXPECT_THROW(run_detached("a late step", 0ms, [] { stop_if_requester_left(); }), RequesterStopped);
  // A step whose failure changes nothing for the work is dropped (and logged).
  try_detached("a failing step", [] { throw std::runtime_error("refused"); });
  EXPECT_EQ(work_in_flight(WorkKind::detached_step), 0U);
}

// A stopping process waits for a detached step up to the step's own limit,
// past the floor it gives every cut operation, and names each step it has to
// abandon at its ceiling: a sandbox answered late in its creation is still
// killed before the process exits.
TEST(DetachedStepTest, AStopWaitsForAStepWithinItsOwnLimitUpToItsCeiling) {
  std::promise<void> began;
  std::promise<void> finish;
  // The step's own limit is minutes: it must still be within it when the
  // wait below looks, however long a busy machine takes to get there.
  constexpr auto kStepLimit = vesk::testing::kHangGuard;
  const auto asked = Deadline::Clock::now();
  std::thread step([&, finishing = finish.get_future()] {
    run_detached("a slow step", kStepLimit, [&] {
      began.set_value();
      finishing.wait();
    });
  });
  began.get_future().wait();
  const auto under_way = detached_steps_under_way();
  ASSERT_EQ(under_way.size(), 1U);
  EXPECT_EQ(under_way[0].what, "a slow step");
  // Its own limit, counted from when it was asked for.
  EXPECT_GE(under_way[0].until.when(), asked + kStepLimit);
  EXPECT_LE(under_way[0].until.when(), Deadline::Clock::now() + kStepLimit);

  // The ceiling ends the wait whatever the step's own limit; the step is still there to be named.
  EXPECT_FALSE(wait_for_work_in_flight(Deadline::after(0ms), Deadline::after(0ms), 10ms, {}));
  EXPECT_EQ(detached_steps_under_way().size(), 1U);

  // Past the floor, the wait goes on while the step is within its limit, and ends when it does.
  std::promise<void> looked;
  std::atomic<int> looks{0};
  auto waited = std::async(std::launch::async, [&] {
    return wait_for_work_in_flight(Deadline::after(0ms), Deadline::after(vesk::testing::kHangGuard), 10ms, [&] {
      if (++looks == 1) looked.set_value();
    });
  });
  looked.get_future().wait();
  finish.set_value();
  step.join();
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(detached_steps_under_way().empty());
}

// A step handed to another fiber is under way from the moment it is begun,
// in the context it was begun in, until it is gone.
TEST(DetachedStepTest, ABegunStepIsUnderWayFromItsBeginningInItsBeginnersContext) {
  auto step = [] {
    const ContextScope scope(WorkContext{std::make_shared<Requester>([] { return true; }), {7, 70}});
    // Its limit must not end it before the executor runs it, however late.
    return std::make_shared<const BegunDetachedStep>("a handed-over step", vesk::testing::kHangGuard);
  }();
  EXPECT_EQ(work_in_flight(WorkKind::detached_step), 1U);
  ASSERT_EQ(detached_steps_under_way().size(), 1U);
  EXPECT_EQ(detached_steps_under_way()[0].what, "a handed-over step");
  {
    Executor executor(1);
    auto ran = executor.submit([step] {
      return step->run([] {
        stop_if_requester_left();
        return current_memory_owner();
      });
    });
    EXPECT_EQ(ran.get(), (MemoryOwner{7, 70}));
  }
  step.reset();
  EXPECT_EQ(work_in_flight(WorkKind::detached_step), 0U);
}

TEST(DeadlineTest, CapsSpansAndTimesAndOrdersDeadlines) {
  const auto now = Deadline::Clock::now();
  const Deadline none;
  const Deadline soon = Deadline::at(now + 1s);
  const Deadline later = Deadline::at(now + 1h);
  EXPECT_FALSE(none.passed(now + 100h));
  EXPECT_EQ(none.cap(5s, now), 5s);
  EXPECT_EQ(soon.cap(std::chrono::milliseconds(5000), now), 1000ms);
  EXPECT_EQ(soon.cap(now + 2s), now + 1s);
  EXPECT_EQ(soon.left(now + 2s), Deadline::Clock::duration::zero());
  EXPECT_TRUE(soon.passed(now + 1s));
  EXPECT_TRUE(soon.before(now + 2s));
  EXPECT_FALSE(none.before(now + 2s));
  EXPECT_EQ(soon.earlier(later).when(), soon.when());
  EXPECT_EQ(none.earlier(soon).when(), soon.when());
  EXPECT_EQ(later.later(soon).when(), later.when());
  EXPECT_FALSE(none.later(soon).is_set());
}

TEST(WorkLimitsTest, ReadsEverySettingAndRefusesANonPositiveOneByName) {
  const ConfigService config({{"VESK_FANOUT_PER_REQUEST", "3"},
                              {"VESK_MAX_ITEMS_PER_WALK", "7"},
                              {"VESK_MAX_BYTES_PER_COUNTING_WALK", "4096"},
                              {"VESK_REQUEST_TIMEOUT_SECONDS", "9"},
                              {"VESK_TASK_TIMEOUT_SECONDS", "90"}},
                             false);
  const auto limits = WorkLimits::from_config(config);
  EXPECT_EQ(limits.per_request, 3U);
  EXPECT_EQ(limits.max_items, 7U);
  EXPECT_EQ(limits.max_counted_bytes, 4096U);
  EXPECT_EQ(limits.request_timeout, std::chrono::seconds(9));
  EXPECT_EQ(limits.task_timeout, std::chrono::seconds(90));
  EXPECT_EQ(limits.per_credential, WorkLimits{}.per_credential);
  for (const char* name : {"VESK_FANOUT_PER_REQUEST", "VESK_FANOUT_PER_CREDENTIAL", "VESK_RETRY_ATTEMPTS",
                           "VESK_RETRY_WAIT_LIMIT_SECONDS", "VESK_MAX_ITEMS_PER_WALK",
                           "VESK_MAX_BYTES_PER_COUNTING_WALK", "VESK_REQUEST_TIMEOUT_SECONDS",
                           "VESK_TASK_TIMEOUT_SECONDS"}) {
    SCOPED_TRACE(name);
    try {
      (void)WorkLimits::from_config(ConfigService({{name, "0"}}, false));
      ADD_FAILURE() << "0 was taken";
    } catch (const VeskException& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos);
    }
  }
  // The page cap they replaced no longer stops the start (it is warned of instead).
  const ConfigService with_page_cap({{"VESK_MAX_PAGES_PER_WALK", "100"}}, false);
  EXPECT_NO_THROW((void)WorkLimits::from_config(with_page_cap));
}

}  // namespace
}  // namespace vesk::host::runtime
