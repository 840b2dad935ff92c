// Work handed to a lane goes on for its requester only: it runs in the
// requester's scope, leaves the queue when the requester is gone, and a child
// process it started is killed then.

#include "fakes/held_lane.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/blocking_lane.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_context.hpp"
#include "utils/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace vesk::host::runtime {
namespace {

using namespace std::chrono_literals;

template <class Predicate>
bool comes_true(Predicate done, std::chrono::seconds within = 20s) {
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What a job ended with: 0 when it returned, else its RequesterStopped status.
template <class Fn>
int status_of(Fn&& fn) {
  try {
    fn();
    return 0;
  } catch (const RequesterStopped& stopped) {
    return stopped.status_code();
  }
}

TEST(RequesterReachTest, AJobOnALaneRunsForTheRequesterThatHandedItOver) {
  Executor executor(1);
  auto requester = std::make_shared<Requester>();
  // The whole context goes with the job: its requester and its memory key.
  auto seen = executor.submit([&] {
    const ContextScope scope(WorkContext{requester, 5});
    return run_blocking(Lane::general, [] { return current_context(); });
  });
  const WorkContext inside = seen.get();
  EXPECT_EQ(inside.requester, requester);
  EXPECT_EQ(inside.memory_key, 5U);
  // A clean-up step after the requester hung up still gets a lane, and runs
  // for a requester of its own, its bytes still counted under the key.
  auto detached = executor.submit([&] {
    const ContextScope scope(WorkContext{std::make_shared<Requester>([] { return true; }), 5});
    return run_detached("a test step", 5s, [] {
      return run_blocking(Lane::general, [] { return current_requester()->stopped() ? 0U : current_memory_key(); });
    });
  });
  EXPECT_EQ(detached.get(), 5U);
}

// The store lane never refuses, so its jobs queue behind a full lane; one
// whose requester ends meanwhile leaves the queue and never runs.
TEST(RequesterReachTest, AQueuedJobLeavesAtItsRequestersEndAndNeverRuns) {
  struct Case {
    const char* name;
    bool hold_lane;
    std::optional<std::chrono::milliseconds> deadline_in;
    bool hang_up_once_queued;
    int status;
  };
  const Case cases[] = {
      {"deadline passes while queued", true, 300ms, false, 504},
      {"hang-up while queued", true, std::nullopt, true, 499},
      {"already past its deadline", false, -1ms, false, 504},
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
      return status_of([&] { run_blocking(Lane::store, [&] { ran = true; }); });
    });
    if (c.hang_up_once_queued) {
      ASSERT_TRUE(comes_true([&] { return blocking_lane(Lane::store).admitted() == before + 1; }));
      gone = true;
    }
    const bool left = job.wait_for(20s) == std::future_status::ready;
    EXPECT_EQ(blocking_lane(Lane::store).admitted(), before) << "the job stayed queued";
    held.reset();
    ASSERT_TRUE(left);
    EXPECT_EQ(job.get(), c.status);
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
    int status;
  };
  for (const Case& c : {Case{"hang-up", true, 499}, Case{"deadline", false, 504}}) {
    SCOPED_TRACE(c.name);
    const auto marker = std::filesystem::temp_directory_path() / ("vesk-reach-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    std::atomic<bool> gone{false};
    std::optional<Requester::Clock::time_point> deadline;
    // Far beyond a child's start on a busy machine, far below its own limit.
    if (!c.hang_up) deadline = Requester::Clock::now() + 3s;
    auto requester = std::make_shared<Requester>([&] { return gone.load(); }, deadline);
    Executor executor(1);
    auto run = executor.submit([&] {
      const RequesterScope scope(requester);
      return status_of([&] {
        utils::ProcessSpec spec;
        spec.argv = {"/bin/sh", "-c", "echo $$ > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec /usr/bin/sleep 120",
                     marker.string()};
        spec.timeout = 120s;
        (void)run_blocking(Lane::conversion, [&] { return utils::run_process(spec); });
      });
    });
    ASSERT_TRUE(comes_true([&] { return std::filesystem::exists(marker); })) << "the child never started";
    pid_t child = 0;
    std::ifstream(marker) >> child;
    ASSERT_GT(child, 0);
    if (c.hang_up) gone = true;
    EXPECT_EQ(run.get(), c.status);
    EXPECT_FALSE(process_alive(child));
    std::filesystem::remove(marker);
  }
}

}  // namespace
}  // namespace vesk::host::runtime
