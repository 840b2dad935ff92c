#include "host/runtime/blocking_lane.hpp"

#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/logging.hpp"
#include "host/runtime/blocking.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/memory_budget_limits.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/stop_status.hpp"
#include "host/runtime/work_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk::host::runtime {
namespace {

using namespace std::chrono_literals;
using vesk::testing::comes_true;

constexpr std::size_t kMiB = 1024 * 1024;

// Holds the jobs that pass it until it is opened.
class LaneGate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` jobs stand at the gate; false after a long margin.
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vesk::testing::kHangGuard, [&] { return waiting_ >= count; });
  }
  [[nodiscard]] bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(BlockingLaneTest, WaitingLaneQueuesBeyondItsThreads) {
  BlockingLane lane("test", "test jobs", 1, BlockingLane::WhenFull::wait);
  LaneGate gate;
  std::atomic<bool> second_ran{false};
  std::thread first([&] { lane.run([&] { gate.pass(); }); });
  ASSERT_TRUE(gate.wait_for_waiting(1));
  std::thread second([&] { lane.run([&] { second_ran = gate.is_open(); }); });
  ASSERT_TRUE(comes_true([&] { return lane.admitted() == 2; }, vesk::testing::kHangGuard));
  // Admitted, not refused, and it has no thread until the first job ends.
  EXPECT_EQ(lane.threads_started(), 1u);
  gate.open();
  first.join();
  second.join();
  EXPECT_TRUE(second_ran.load());
}

// How a job run through `run_as` ended.
struct Outcome {
  StopReason reason = StopReason::none;
  std::string text;
};

// Runs `job` on `lane` as the work of client key `key`, on a thread of its
// own, with `requester` (none: nobody waits for it but the thread).
std::thread run_as(BlockingLane& lane, const char* key, std::function<void()> job,
                   std::shared_ptr<Requester> requester = nullptr, Outcome* outcome = nullptr) {
  return std::thread([&lane, key, job = std::move(job), requester = std::move(requester), outcome] {
    const ContextScope scope(WorkContext{requester, MemoryBudget::owner_of(key, ""), nullptr});
    try {
      lane.run(job);
    } catch (const WorkStopped& stopped) {
      if (outcome != nullptr) *outcome = {stopped.reason(), stopped.what()};
    }
  });
}

// The jobs of a test that ran, in the order they ran.
class RanJobs {
 public:
  std::function<void()> job(std::string name) {
    return [this, name] {
      const std::lock_guard lock(mutex_);
      ran_.push_back(name);
    };
  }
  [[nodiscard]] std::vector<std::string> ran() {
    const std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> ran_;
};

class LaneTurnsTest : public ::testing::Test {
 protected:
  // A key's share of a lane is half its threads, as half the budget is a key's.
  fakes::MemoryBudgetLimits limits_{256 * kMiB, 128 * kMiB, 128 * kMiB};
};

// One key alone runs on every thread at once; another key's first job then
// starts at once beside them, from the reserve past the bound, while the
// first key's next job waits for a thread.
TEST_F(LaneTurnsTest, AKeyAloneUsesEveryThreadAndAnotherKeysFirstJobStartsBesideIt) {
  BlockingLane lane("test", "test jobs", 2, BlockingLane::WhenFull::take_turns, ShedAt::sql_lane);
  LaneGate gate;
  RanJobs jobs;
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) callers.push_back(run_as(lane, "B", [&] { gate.pass(); }));
  ASSERT_TRUE(gate.wait_for_waiting(2));
  EXPECT_EQ(lane.threads_started(), 2u);

  callers.push_back(run_as(lane, "B", jobs.job("B3")));
  ASSERT_TRUE(comes_true([&] { return lane.waiting_turn() == 1; }));
  callers.push_back(run_as(lane, "C", [&] { gate.pass(); }));
  ASSERT_TRUE(gate.wait_for_waiting(3)) << "another key's first job waited for the first key's";
  EXPECT_EQ(lane.threads_started(), 3u);
  EXPECT_EQ(lane.waiting_turn(), 1u);
  EXPECT_TRUE(jobs.ran().empty());

  gate.open();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(jobs.ran(), std::vector<std::string>{"B3"});
  EXPECT_EQ(lane.admitted(), 0u);
  // The threads past the bound leave once no job needs them.
  EXPECT_TRUE(comes_true([&] { return lane.threads_started() <= 2; })) << lane.threads_started();
}

// A key holding every thread of a lane of two, with two more jobs waiting
// (as many as a key may): each further job of that key is refused at once
// as busy, naming the lane's setting, never run; the refusals are counted in
// the list of places that shed load and logged once. The jobs that waited
// run once the threads free, and the room they left is there at once.
TEST_F(LaneTurnsTest, AJobPastItsOwnersRoomIsRefusedNamingTheSettingAndReportedOnce) {
  LogCapture log;
  SheddingPoint& shed = shedding_point(ShedAt::general_lane);
  const std::size_t refused_before = shed.refused();
  BlockingLane lane("test", "test jobs", 2, BlockingLane::WhenFull::take_turns, ShedAt::general_lane);
  LaneGate gate;
  RanJobs jobs;
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) callers.push_back(run_as(lane, "B", [&] { gate.pass(); }));
  ASSERT_TRUE(gate.wait_for_waiting(2));
  for (const char* name : {"B3", "B4"}) {
    callers.push_back(run_as(lane, "B", jobs.job(name)));
    ASSERT_TRUE(comes_true([&] { return lane.waiting_turn() == callers.size() - 2; }));
  }

  constexpr const char* kFull =
      "All 2 threads for test jobs (VESK_LANE_GENERAL_THREADS) are taken and this caller already has 2 waiting for "
      "one; try again shortly.";
  for (int i = 0; i < 3; ++i) {
    Outcome refused;
    run_as(lane, "B", jobs.job("refused"), nullptr, &refused).join();
    EXPECT_EQ(refused.reason, StopReason::permits_taken);
    EXPECT_EQ(refused.text, kFull);
  }
  int reports = 0;
  for (const auto& line : log.lines()) reports += line.find(kFull) != std::string::npos ? 1 : 0;
  EXPECT_EQ(reports, 1);
  // Every refusal is counted in the list of places that shed load, whatever the log said.
  EXPECT_EQ(shed.refused(), refused_before + 3);
  EXPECT_NE(describe_shedding_points().find("general lane (VESK_LANE_GENERAL_THREADS = 2): " +
                                            std::to_string(refused_before + 3) + " refused"),
            std::string::npos)
      << describe_shedding_points();

  gate.open();
  for (auto& caller : callers) caller.join();
  auto ran = jobs.ran();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"B3", "B4"}));
  EXPECT_EQ(lane.admitted(), 0u);
  // The room the jobs left is there at once.
  bool next_ran = false;
  run_as(lane, "B", [&] { next_ran = true; }).join();
  EXPECT_TRUE(next_ran);
}

// A lane of two taken in turns: key B runs on both threads and has two more
// jobs waiting, as many as a key may (one more is refused at once); key C
// runs one from the reserve and asks again. Key A, asking once and last, is
// served by the first thread that comes free, ahead of B's and C's waiting
// jobs, and on that thread: no thread is started for it.
TEST_F(LaneTurnsTest, AnOwnerAskingOnceTakesTheFirstThreadThatFreesAheadOfOthersWaiting) {
  BlockingLane lane("test", "test jobs", 2, BlockingLane::WhenFull::take_turns, ShedAt::sql_lane);
  LaneGate b_first;
  LaneGate b_second;
  LaneGate c_reserved;
  RanJobs jobs;
  std::vector<std::thread> callers;
  callers.push_back(run_as(lane, "B", [&] { b_first.pass(); }));
  callers.push_back(run_as(lane, "B", [&] { b_second.pass(); }));
  ASSERT_TRUE(b_first.wait_for_waiting(1) && b_second.wait_for_waiting(1));
  for (const char* name : {"B3", "B4"}) {
    callers.push_back(run_as(lane, "B", jobs.job(name)));
    ASSERT_TRUE(comes_true([&] { return lane.admitted() == callers.size(); }));
  }
  Outcome past_room;
  run_as(lane, "B", jobs.job("B5"), nullptr, &past_room).join();
  EXPECT_EQ(past_room.reason, StopReason::permits_taken);
  EXPECT_EQ(past_room.text,
            "All 2 threads for test jobs (VESK_LANE_SQL_THREADS) are taken and this caller already has 2 waiting for "
            "one; try again shortly.");
  callers.push_back(run_as(lane, "C", [&] { c_reserved.pass(); }));
  ASSERT_TRUE(c_reserved.wait_for_waiting(1));
  callers.push_back(run_as(lane, "C", jobs.job("C2")));
  ASSERT_TRUE(comes_true([&] { return lane.admitted() == 6; }));
  LaneGate a_served;
  callers.push_back(run_as(lane, "A", [&] {
    jobs.job("A")();
    a_served.pass();
  }));
  ASSERT_TRUE(comes_true([&] { return lane.admitted() == 7; }));
  EXPECT_EQ(lane.threads_started(), 3u);

  // One of B's ends: the thread it leaves is A's, and A holds it while every
  // other thread is held too, so nobody else's job can have run meanwhile.
  b_first.open();
  ASSERT_TRUE(a_served.wait_for_waiting(1));
  EXPECT_EQ(jobs.ran(), std::vector<std::string>{"A"});
  EXPECT_EQ(lane.admitted(), 6u);
  EXPECT_EQ(lane.threads_started(), 3u) << "a thread was started for A rather than given the one that came free";

  a_served.open();
  b_second.open();
  c_reserved.open();
  for (auto& caller : callers) caller.join();
  auto ran = jobs.ran();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"A", "B3", "B4", "C2"}));
  EXPECT_EQ(lane.admitted(), 0u);
  EXPECT_TRUE(comes_true([&] { return lane.threads_started() <= 2; })) << lane.threads_started();
}

// A job waiting for a thread of a lane taken in turns whose requester runs
// out of time is refused as busy (503, ask again: it never ran); one whose
// requester hangs up leaves the queue as its requester did. Either way it
// never runs, and holds neither a place in the queue nor the memory of one.
TEST_F(LaneTurnsTest, AWaitingJobLeavesTheQueueWhenItsRequesterEnds) {
  struct Case {
    const char* name;
    bool hang_up;  // else its deadline passes
    StopReason reason;
    const char* says;
  };
  const Case cases[] = {
      {"its time runs out", false, StopReason::permits_taken,
       "None of the 1 threads for test jobs (VESK_LANE_SQL_THREADS) came free for this caller within"},
      {"it hangs up", true, StopReason::hung_up, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingLane lane("test", "test jobs", 1, BlockingLane::WhenFull::take_turns, ShedAt::sql_lane);
    LaneGate gate;
    std::thread holder = run_as(lane, "B", [&] { gate.pass(); });
    ASSERT_TRUE(gate.wait_for_waiting(1));
    const std::size_t waiting_bytes = memory_budget().used(HeldFor::waiting);
    std::atomic<bool> ran{false};
    Outcome outcome;
    // A try whose deadline passed before its job reached the lane proves
    // nothing (it is stopped at the door): made again with twice the time,
    // so load costs tries, never the outcome.
    auto time = 50ms;
    do {
      ASSERT_LT(time, 60s);
      time *= 2;
      std::atomic<bool> gone{false};
      std::optional<Requester::Clock::time_point> deadline;
      if (!c.hang_up) deadline = Requester::Clock::now() + time;
      auto requester = std::make_shared<Requester>([&] { return gone.load(); }, deadline);
      // The key's own second job: past its share, it takes no reserve and waits.
      std::thread waiter = run_as(lane, "B", [&] { ran = true; }, requester, &outcome);
      if (c.hang_up) {
        EXPECT_TRUE(comes_true([&] { return lane.admitted() == 2; }));
        gone = true;
      }
      waiter.join();
    } while (outcome.reason == StopReason::deadline);
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(outcome.reason, c.reason) << outcome.text;
    EXPECT_EQ(outcome.text.rfind(c.says, 0), 0u) << outcome.text;
    EXPECT_EQ(lane.admitted(), 1u);
    EXPECT_EQ(memory_budget().used(HeldFor::waiting), waiting_bytes);
    gate.open();
    holder.join();
    // The one that left holds no turn: the next job runs at once.
    bool next_ran = false;
    run_as(lane, "B", [&] { next_ran = true; }).join();
    EXPECT_TRUE(next_ran);
    EXPECT_FALSE(ran.load());
  }
}

TEST(BlockingLaneTest, JobErrorsReachTheCaller) {
  BlockingLane lane("test", "test jobs", 1, BlockingLane::WhenFull::take_turns, ShedAt::general_lane);
  EXPECT_THROW(lane.run([] { throw std::runtime_error("failed"); }), std::runtime_error);
  EXPECT_EQ(lane.admitted(), 0u);
  bool ran = false;
  lane.run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// A starter that fails on demand, optionally after a gate: no thread can be
// made while `failing` is set.
struct FailingStarter {
  std::atomic<bool> failing{true};
  LaneGate* hold = nullptr;
  std::atomic<int> calls{0};

  BlockingLane::ThreadStarter starter() {
    return [this](std::function<void()> body) {
      ++calls;
      if (hold != nullptr) hold->pass();
      if (failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      std::thread(std::move(body)).detach();
    };
  }
};

TEST(BlockingLaneTest, ThreadThatCannotStartGivesTheJobBack) {
  for (const auto when_full : {BlockingLane::WhenFull::take_turns, BlockingLane::WhenFull::wait}) {
    SCOPED_TRACE(when_full == BlockingLane::WhenFull::take_turns ? "taken in turns" : "waiting");
    FailingStarter starter;
    BlockingLane lane("test", "test jobs", 2, when_full, ShedAt::general_lane, starter.starter());
    bool ran = false;
    try {
      lane.run([&] { ran = true; });
      ADD_FAILURE() << "ran without a thread";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    }
    EXPECT_FALSE(ran);
    EXPECT_EQ(lane.admitted(), 0u);
    EXPECT_EQ(lane.threads_started(), 0u);
    // Once threads can start again the lane works as before.
    starter.failing = false;
    lane.run([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(lane.threads_started(), 1u);
  }
}

// A job queued behind a thread that then fails to start has no thread left:
// its caller gets the error too instead of waiting forever.
TEST(BlockingLaneTest, JobsCountingOnAFailedThreadGetItsError) {
  FailingStarter starter;
  LaneGate starting;
  starter.hold = &starting;
  BlockingLane lane("test", "test jobs", 1, BlockingLane::WhenFull::wait, std::nullopt, starter.starter());
  std::atomic<bool> ran{false};
  std::atomic<int> failures{0};
  auto caller = [&] {
    try {
      lane.run([&] { ran = true; });
    } catch (const std::system_error&) {
      ++failures;
    }
  };
  std::thread first(caller);
  ASSERT_TRUE(starting.wait_for_waiting(1));
  // The one thread the lane may have is being started: the second job waits for it.
  std::thread second(caller);
  ASSERT_TRUE(comes_true([&] { return lane.admitted() == 2; }, vesk::testing::kHangGuard));
  starting.open();
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 2);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(lane.admitted(), 0u);
  EXPECT_EQ(starter.calls.load(), 1);
}

// Restores the process's lanes after a case that narrowed them.
class ProcessLanesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const Lane lane : {Lane::store, Lane::sql, Lane::sandbox, Lane::conversion, Lane::general}) {
      set_lane_threads(lane, saved_[static_cast<std::size_t>(lane)]);
    }
  }

 private:
  std::size_t saved_[5] = {blocking_lane(Lane::store).threads_limit(), blocking_lane(Lane::sql).threads_limit(),
                           blocking_lane(Lane::sandbox).threads_limit(),
                           blocking_lane(Lane::conversion).threads_limit(),
                           blocking_lane(Lane::general).threads_limit()};
};

// Every lane but the store's full of jobs that do not end, with as many
// more of the same owner waiting as an owner may: a fiber's store call
// still runs, and a further call of that owner to a full lane is refused at
// once.
TEST_F(ProcessLanesTest, StoreCallsRunWhileTheOtherLanesAreFull) {
  constexpr std::size_t kBound = 2;
  const Lane full_lanes[] = {Lane::sql, Lane::sandbox, Lane::conversion, Lane::general};
  for (const Lane lane : full_lanes) set_lane_threads(lane, kBound);
  Executor executor(1);
  LaneGate gate;
  std::vector<Future<int>> held;
  for (const Lane lane : full_lanes) {
    for (std::size_t i = 0; i < kBound; ++i) {
      held.push_back(executor.submit([&gate, lane] {
        run_blocking(lane, [&] { gate.pass(); });
        return 0;
      }));
    }
  }
  EXPECT_TRUE(gate.wait_for_waiting(static_cast<int>(std::size(full_lanes) * kBound)));
  for (const Lane lane : full_lanes) {
    for (std::size_t i = 0; i < kBound; ++i) {
      held.push_back(executor.submit([lane] {
        run_blocking(lane, [] {});
        return 0;
      }));
    }
    EXPECT_TRUE(comes_true([lane] { return blocking_lane(lane).admitted() == 2 * kBound; }))
        << blocking_lane(lane).name();
  }

  for (const Lane lane : full_lanes) {
    auto refused = executor.submit([lane] {
      try {
        return run_blocking(lane, [] { return 0; });
      } catch (const WorkRefused& e) {
        return stop_status(e.reason());
      }
    });
    EXPECT_EQ(refused.get(), 503);
  }
  auto store = executor.submit([&gate] { return run_blocking(Lane::store, [&] { return gate.is_open() ? 0 : 1; }); });
  const bool answered = store.wait_for(vesk::testing::kHangGuard) == std::future_status::ready;
  gate.open();
  EXPECT_TRUE(answered);
  // 1: it ran while the gate held every other lane's jobs.
  EXPECT_EQ(store.get(), 1);
  for (auto& job : held) EXPECT_EQ(job.get(), 0);
}

TEST_F(ProcessLanesTest, SettingsSetEachLaneAndRefuseNonsense) {
  configure_lanes(ConfigService({{"VESK_LANE_SQL_THREADS", "3"}, {"VESK_LANE_CONVERSION_THREADS", "5"}}, false));
  EXPECT_EQ(blocking_lane(Lane::sql).threads_limit(), 3u);
  EXPECT_EQ(blocking_lane(Lane::conversion).threads_limit(), 5u);
  EXPECT_EQ(blocking_lane(Lane::store).threads_limit(), 32u);
  for (const char* setting : {"VESK_LANE_STORE_THREADS", "VESK_LANE_SQL_THREADS", "VESK_LANE_SANDBOX_THREADS",
                              "VESK_LANE_CONVERSION_THREADS", "VESK_LANE_GENERAL_THREADS"}) {
    for (const char* value : {"0", "-1"}) {
      SCOPED_TRACE(std::string(setting) + "=" + value);
      try {
        configure_lanes(ConfigService({{setting, value}}, false));
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(setting), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace vesk::host::runtime
