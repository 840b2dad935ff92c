// Work handed to a lane goes on for its requester only: it runs in the
// requester's scope, leaves the queue when the requester is gone, and a child
// process it started is killed then.

#include "fakes/hang_guard.hpp"
#include "fakes/held_lane.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/blocking_lane.hpp"
#include "fakes/comes_true.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/logging.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fan_out.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_context.hpp"
#include "utils/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vesk::host::runtime {
namespace {

using namespace std::chrono_literals;
using vesk::testing::comes_true;

// What a job ended with: none when it returned, else why its requester stopped it.
template <class Fn>
StopReason reason_of(Fn&& fn) {
  try {
    fn();
    return StopReason::none;
  } catch (const RequesterStopped& stopped) {
    return stopped.reason();
  }
}

TEST(RequesterReachTest, AJobOnALaneRunsForTheRequesterThatHandedItOver) {
  Executor executor(1);
  auto requester = std::make_shared<Requester>();
  // The whole context goes with the job: its requester and its memory owner (key and user).
  auto seen = executor.submit([&] {
    const ContextScope scope(WorkContext{requester, {5, 50}});
    return run_blocking(Lane::general, [] { return current_context(); });
  });
  const WorkContext inside = seen.get();
  EXPECT_EQ(inside.requester, requester);
  EXPECT_EQ(inside.memory_owner, (MemoryOwner{5, 50}));
  // A clean-up step after the requester hung up still gets a lane, and runs
  // for a requester of its own, its bytes still counted under the key.
  auto detached = executor.submit([&] {
    const ContextScope scope(WorkContext{std::make_shared<Requester>([] { return true; }), {5, 50}});
    return run_detached("a test step", 5s, [] {
      return run_blocking(Lane::general,
                          [] { return current_requester()->stopped() ? MemoryOwner{} : current_memory_owner(); });
    });
  });
  EXPECT_EQ(detached.get(), (MemoryOwner{5, 50}));
}

// The store lane never refuses, so its jobs queue behind a full lane; one
// whose requester ends meanwhile leaves the queue and never runs.
TEST(RequesterReachTest, AQueuedJobLeavesAtItsRequestersEndAndNeverRuns) {
  struct Case {
    const char* name;
    bool hold_lane;
    std::optional<std::chrono::milliseconds> deadline_in;
    bool hang_up_once_queued;
    StopReason reason;
  };
  const Case cases[] = {
      {"deadline passes while queued", true, 300ms, false, StopReason::deadline},
      {"hang-up while queued", true, std::nullopt, true, StopReason::hung_up},
      {"already past its deadline", false, -1ms, false, StopReason::deadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> gone{false};
    std::atomic<bool> ran{false};
    std::optional<Requester::Clock::time_point> deadline;
    if (c.deadline_in) deadline = Requester::Clock::now() + *c.deadline_in;
    auto requester = std::make_shared<Requester>([&] { return gone.load(); }, deadline);
    std::optional<fakes::HeldLane> held;
    if (c.hold_lane) held.emplace(Lane::store);
    const std::size_t before = blocking_lane(Lane::store).admitted();
    Executor executor(1);
    auto job = executor.submit([&] {
      const RequesterScope scope(requester);
      return reason_of([&] { run_blocking(Lane::store, [&] { ran = true; }); });
    });
    if (c.hang_up_once_queued) {
      ASSERT_TRUE(comes_true([&] { return blocking_lane(Lane::store).admitted() == before + 1; }, vesk::testing::kHangGuard));
      gone = true;
    }
    const bool left = job.wait_for(vesk::testing::kHangGuard) == std::future_status::ready;
    EXPECT_EQ(blocking_lane(Lane::store).admitted(), before) << "the job stayed queued";
    held.reset();
    ASSERT_TRUE(left);
    EXPECT_EQ(job.get(), c.reason);
    // Once the lane is free again, a job for a live requester runs at once:
    // the one that left holds no place.
    executor.submit([] { run_blocking(Lane::store, [] {}); }).get();
    EXPECT_FALSE(ran.load());
  }
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A child started on a lane for a requester is killed when the requester
// hangs up or runs out of time, long before its own limit, and the call ends
// as its requester did.
TEST(RequesterReachTest, AChildProcessIsKilledWhenItsRequesterEnds) {
  struct Case {
    const char* name;
    bool hang_up;
    StopReason reason;
  };
  for (const Case& c : {Case{"hang-up", true, StopReason::hung_up}, Case{"deadline", false, StopReason::deadline}}) {
    SCOPED_TRACE(c.name);
    const auto marker = std::filesystem::temp_directory_path() / ("vesk-reach-" + std::to_string(::getpid()));
    // The deadline runs from before the child's start, which a busy machine
    // may take longer than any time set here: a try whose requester ended
    // before its child was there proves nothing, and is made again with
    // twice the time. Load costs tries, never the outcome.
    bool child_seen = false;
    for (auto time = std::chrono::milliseconds(3s); !child_seen && time <= vesk::testing::kHangGuard; time *= 2) {
      std::filesystem::remove(marker);
      std::atomic<bool> gone{false};
      std::optional<Requester::Clock::time_point> deadline;
      if (!c.hang_up) deadline = Requester::Clock::now() + time;
      auto requester = std::make_shared<Requester>([&] { return gone.load(); }, deadline);
      Executor executor(1);
      std::atomic<bool> ended{false};
      auto run = executor.submit([&] {
        const RequesterScope scope(requester);
        const StopReason reason = reason_of([&] {
          utils::ProcessSpec spec;
          spec.argv = {"/bin/sh", "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec /usr/bin/sleep 600",
                       marker.string()};
          spec.timeout = 2 * vesk::testing::kHangGuard;
          (void)run_blocking(Lane::conversion, [&] { return utils::run_process(spec); });
        });
        ended = true;
        return reason;
      });
      ASSERT_TRUE(comes_true([&] { return std::filesystem::exists(marker) || ended.load(); }, vesk::testing::kHangGuard))
          << "the child never started";
      child_seen = std::filesystem::exists(marker);
      if (!child_seen) {
        ASSERT_FALSE(c.hang_up) << "the run ended before its child started, with nothing to end it";
        (void)run.get();
        continue;
      }
      pid_t child = 0;
      std::ifstream(marker) >> child;
      ASSERT_GT(child, 0);
      if (c.hang_up) gone = true;
      EXPECT_EQ(run.get(), c.reason);
      EXPECT_FALSE(process_alive(child));
    }
    EXPECT_TRUE(child_seen) << "no try's child started before its requester ended";
    std::filesystem::remove(marker);
  }
}

// A request's id goes wherever its work goes, so every line its work logs
// can be tied to it: a lane job, a fan-out item on another carrier, a
// detached step (its failure too), and work given a time of its own. A line
// logged for no request names none.
TEST(RequesterReachTest, EveryLineLoggedForARequestNamesItWhereverItsWorkWent) {
  Executor executor(2);
  const LogCapture capture;
  auto requester = std::make_shared<Requester>(std::function<bool()>{}, Deadline::after(1h), "request-42");
  std::shared_ptr<BegunDetachedStep> later;
  executor.submit([&] {
    const ContextScope scope(WorkContext{requester, {5, 50}});
    later = std::make_shared<BegunDetachedStep>("a step run later", 5s);
    logger("test")->info("in the route");
    run_blocking(Lane::general, [] { logger("test")->info("in a lane job"); });
    fan_out_indexes(executor, 4, [](std::size_t i) { logger("test")->info("in fan-out item {}", i); });
    run_detached("a test step", 5s, [] { logger("test")->info("in a detached step"); });
    try_detached("a failing step", [] { throw std::runtime_error("it broke"); });
    {
      const ContextScope own(current_context().with_own_time(1s));
      logger("test")->info("with a time of its own");
    }
  }).get();
  // Begun for the request, run on another fiber once the request has gone.
  requester.reset();
  executor.submit([later] { later->run([] { logger("test")->info("in a step run later"); }); }).get();
  logger("test")->info("for no request");

  const std::vector<std::string> expected = {
      "test|info|in the route",       "test|info|in a lane job",          "test|info|in fan-out item 0",
      "test|info|in fan-out item 3",  "test|info|in a detached step",     "test|info|with a time of its own",
      "test|info|in a step run later",
      "runtime|warning|Detached step \"a failing step\" failed: it broke",
  };
  const auto of_request = capture.lines_of_request("request-42");
  for (const auto& line : expected) {
    EXPECT_NE(std::find(of_request.begin(), of_request.end(), line), of_request.end()) << line;
  }
  const auto of_none = capture.lines_of_request("");
  EXPECT_NE(std::find(of_none.begin(), of_none.end(), "test|info|for no request"), of_none.end());
  EXPECT_EQ(std::find(of_request.begin(), of_request.end(), "test|info|for no request"), of_request.end());
}

// An operation's own time (a code run, a query, a task run while its caller
// waits) is the later of that time from its start and what the request
// already has: never cut by the request, never shorter than it. It still
// ends when the request's caller hangs up, and logs under its id.
TEST(RequesterReachTest, AnOperationsOwnTimeIsTheLaterOfItsTimeAndTheRequests) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> request_time;
    std::chrono::seconds own_time;
    std::chrono::seconds expected;
  };
  const Case cases[] = {
      {"longer than what the request has left", 60s, 600s, 600s},
      {"shorter than what the request has left", 600s, 60s, 600s},
      {"work no request bounds", std::nullopt, 60s, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> gone{false};
    const auto before = Deadline::Clock::now();
    const Deadline outer = c.request_time ? Deadline::after(*c.request_time) : Deadline();
    const WorkContext request{std::make_shared<Requester>([&gone] { return gone.load(); }, outer, "request-7"),
                              {3, 30}};
    const WorkContext own = request.with_own_time(c.own_time);
    const auto after = Deadline::Clock::now();
    ASSERT_TRUE(own.deadline());
    EXPECT_GE(own.deadline().when(), before + c.expected);
    EXPECT_LE(own.deadline().when(), after + c.expected);
    EXPECT_EQ(own.memory_owner, (MemoryOwner{3, 30}));
    EXPECT_EQ(own.request_id(), "request-7");
    EXPECT_FALSE(own.stopped());
    gone = true;
    EXPECT_EQ(own.requester->stop_reason(), StopReason::hung_up);
  }
}

}  // namespace
}  // namespace vesk::host::runtime
