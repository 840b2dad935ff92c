#include "host/runtime/blocking_lane.hpp"

#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/logging.hpp"
#include "host/runtime/blocking.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk::host::runtime {
namespace {

using namespace std::chrono_literals;
using vesk::testing::comes_true;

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

TEST(BlockingLaneTest, FullRefusingLaneAnswersBusyAndIsReportedOnce) {
  LogCapture log;
  BlockingLane lane("test", "test jobs", 2, BlockingLane::WhenFull::refuse);
  SheddingPoint& shed = shedding_point(ShedAt::general_lane);
  const std::size_t refused_before = shed.refused();
  lane.count_refusals_at(shed);
  LaneGate gate;
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) holders.emplace_back([&] { lane.run([&] { gate.pass(); }); });
  ASSERT_TRUE(gate.wait_for_waiting(2));

  for (int i = 0; i < 3; ++i) {
    bool ran = false;
    try {
      lane.run([&] { ran = true; });
      ADD_FAILURE() << "a full lane took a job";
    } catch (const WorkRefused& e) {
      EXPECT_EQ(e.reason(), StopReason::lane_full);
      EXPECT_NE(std::string(e.what()).find("test jobs"), std::string::npos);
    }
    EXPECT_FALSE(ran);
  }
  int reports = 0;
  for (const auto& line : log.lines()) reports += line.find("'test' is full") != std::string::npos ? 1 : 0;
  EXPECT_EQ(reports, 1);
  // Every refusal is counted in the list of places that shed load, whatever the log said.
  EXPECT_EQ(shed.refused(), refused_before + 3);
  EXPECT_NE(describe_shedding_points().find("general lane (VESK_LANE_GENERAL_THREADS = 2): " +
                                            std::to_string(refused_before + 3) + " refused"),
            std::string::npos)
      << describe_shedding_points();

  gate.open();
  for (auto& holder : holders) holder.join();
  EXPECT_EQ(lane.admitted(), 0u);
  // The room the jobs left is there at once.
  bool ran = false;
  lane.run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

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

// Runs `job` on `lane` as the work of client key `key`, on a thread of its
// own, with `requester` (none: nobody waits for it but the thread).
std::thread run_as(BlockingLane& lane, const char* key, std::function<void()> job,
                   std::shared_ptr<Requester> requester = nullptr, std::string* refusal = nullptr) {
  return std::thread([&lane, key, job = std::move(job), requester = std::move(requester), refusal] {
    const ContextScope scope(WorkContext{requester, MemoryBudget::owner_of(key, ""), nullptr});
    try {
      lane.run(job);
    } catch (const WorkRefused& refused) {
      if (refusal != nullptr) *refusal = refused.what();
    }
  });
}

// A lane of two taken in turns: key B holds both threads and has two more
// jobs waiting, as many as a key may; a third is refused at once. Key A's
// job, come last, runs on the first thread that comes free, before B's
// waiting ones; then B's run in the order they came.
// One key holding every thread: another key's first job starts beside them
// from the reserve; once that is taken too, its next takes the first thread
// that comes free, ahead of the first key's waiting jobs.
TEST(BlockingLaneTest, KeysTakeAFullLanesThreadsInTurns) {
  BlockingLane lane("test", "test jobs", 2, BlockingLane::WhenFull::take_turns);
  LaneGate first;
  LaneGate second;
  LaneGate reserved;
  std::mutex mutex;
  std::vector<std::string> ran;
  auto record = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mutex);
      ran.push_back(name);
    };
  };
  std::vector<std::thread> jobs;
  jobs.push_back(run_as(lane, "B", [&] { first.pass(); }));
  jobs.push_back(run_as(lane, "B", [&] { second.pass(); }));
  ASSERT_TRUE(first.wait_for_waiting(1) && second.wait_for_waiting(1));
  for (const char* name : {"B3", "B4"}) {
    jobs.push_back(run_as(lane, "B", record(name)));
    ASSERT_TRUE(comes_true([&] { return lane.admitted() == jobs.size(); }));
  }
  std::string refusal;
  run_as(lane, "B", record("B5"), nullptr, &refusal).join();
  EXPECT_EQ(refusal,
            "This client key already has as many test jobs waiting for a thread as the lane has threads (at most 2); "
            "try again shortly.");
  // B's two still hold both threads.
  jobs.push_back(run_as(lane, "A", [&] { reserved.pass(); }));
  ASSERT_TRUE(reserved.wait_for_waiting(1));
  EXPECT_EQ(lane.threads_started(), 3u);
  jobs.push_back(run_as(lane, "A", record("A2")));
  ASSERT_TRUE(comes_true([&] { return lane.admitted() == 6; }));

  reserved.open();
  ASSERT_TRUE(comes_true([&] { return lane.admitted() == 5; }));
  first.open();
  ASSERT_TRUE(comes_true([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 3;
  }));
  second.open();
  for (auto& job : jobs) job.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"A2", "B3", "B4"}));
  EXPECT_EQ(lane.admitted(), 0u);
  EXPECT_TRUE(comes_true([&] { return lane.threads_started() <= 2; })) << lane.threads_started();
}

// A job waiting for a thread of a lane taken in turns when its requester's
// time runs out never ran: it is refused as a full lane's (503, ask again),
// and its place in the queue is given up.
TEST(BlockingLaneTest, AJobWaitingPastItsRequestersTimeIsRefusedAsBusy) {
  BlockingLane lane("test", "test jobs", 1, BlockingLane::WhenFull::take_turns);
  LaneGate gate;
  std::thread holder = run_as(lane, "B", [&] { gate.pass(); });
  ASSERT_TRUE(gate.wait_for_waiting(1));
  bool ran = false;
  std::string refusal;
  auto requester = std::make_shared<Requester>(std::function<bool()>{}, Deadline::after(50ms));
  // The key's own second job: past its share, it takes no reserve and waits.
  run_as(lane, "B", [&] { ran = true; }, requester, &refusal).join();
  EXPECT_FALSE(ran);
  EXPECT_EQ(refusal, "Too many test jobs are running (at most 1); try again shortly.");
  EXPECT_EQ(lane.admitted(), 1u);
  gate.open();
  holder.join();
}

TEST(BlockingLaneTest, JobErrorsReachTheCaller) {
  BlockingLane lane("test", "test jobs", 1, BlockingLane::WhenFull::refuse);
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
  for (const auto when_full : {BlockingLane::WhenFull::refuse, BlockingLane::WhenFull::wait}) {
    FailingStarter starter;
    BlockingLane lane("test", "test jobs", 2, when_full, starter.starter());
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
  BlockingLane lane("test", "test jobs", 1, BlockingLane::WhenFull::wait, starter.starter());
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

// Every lane but the store's full of jobs that do not end (the SQL lane's
// with as many more of the same key waiting as a key may): a fiber's store
// call still runs, and a further call to a full lane is refused at once,
// naming the bound it met and the setting that sets it, and counted at the
// lane's point.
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
  for (std::size_t i = 0; i < kBound; ++i) {
    held.push_back(executor.submit([] {
      run_blocking(Lane::sql, [] {});
      return 0;
    }));
  }
  EXPECT_TRUE(comes_true([] { return blocking_lane(Lane::sql).admitted() == 2 * kBound; }));

  struct Refusal {
    Lane lane;
    ShedAt at;
    const char* text;
  };
  const Refusal refusals[] = {
      {Lane::sql, ShedAt::sql_lane,
       "This client key already has as many SQL statements waiting for a thread as the lane has threads "
       "(VESK_LANE_SQL_THREADS = 2); try again shortly."},
      {Lane::sandbox, ShedAt::sandbox_lane,
       "Too many sandbox runs are running (VESK_LANE_SANDBOX_THREADS = 2); try again shortly."},
      {Lane::conversion, ShedAt::conversion_lane,
       "Too many document conversions are running (VESK_LANE_CONVERSION_THREADS = 2); try again shortly."},
      {Lane::general, ShedAt::general_lane,
       "Too many blocking calls are running (VESK_LANE_GENERAL_THREADS = 2); try again shortly."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    const std::size_t refused_before = shedding_point(r.at).refused();
    auto refused = executor.submit([lane = r.lane]() -> std::string {
      try {
        (void)run_blocking(lane, [] { return 0; });
        return "ran";
      } catch (const WorkRefused& e) {
        return e.reason() == StopReason::lane_full ? e.what() : "not lane_full";
      }
    });
    EXPECT_EQ(refused.get(), r.text);
    EXPECT_EQ(shedding_point(r.at).refused(), refused_before + 1);
    EXPECT_EQ(shedding_point(r.at).bound(), kBound);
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
