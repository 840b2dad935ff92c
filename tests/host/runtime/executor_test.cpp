#include "host/runtime/executor.hpp"

#include "fakes/carrier_gate.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/process_status.hpp"
#include "host/runtime/allocator.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::host::runtime {
namespace {

using namespace std::chrono_literals;
using vesk::testing::CarrierGate;
using vesk::testing::comes_true;

// jemalloc gives a thread's first allocation the arena with the fewest
// threads, making one while it has fewer than it may, and cannot go on when
// it can map none. In a server its many threads take every arena soon after
// its start; here threads that allocate at once do.
void take_every_arena() {
  const std::size_t threads = 2 * std::max(1u, allocator_settings().value_or(AllocatorSettings{}).arenas);
  std::latch allocated(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::thread> takers;
  for (std::size_t i = 0; i < threads; ++i) {
    takers.emplace_back([&allocated] {
      const auto block = std::make_unique<char[]>(64);
      allocated.arrive_and_wait();
    });
  }
  for (auto& taker : takers) taker.join();
}

// Posts one job to a fresh executor once the address space has room for
// small allocations but none for another fiber's stack; exits 0 when it ran.
[[noreturn]] void run_a_job_with_no_room_for_a_stack() {
  take_every_arena();
  Executor executor(1);
  std::promise<void> ran;
  auto done = ran.get_future();
  const auto limit = static_cast<rlim_t>(fakes::status_kib("VmSize") + 128) * 1024;
  rlimit cap{};
  cap.rlim_cur = limit;
  cap.rlim_max = limit;
  if (::setrlimit(RLIMIT_AS, &cap) != 0) _exit(2);
  if (!executor.try_submit([&ran] { ran.set_value(); })) _exit(3);
  _exit(done.wait_for(vesk::testing::kHangGuard) == std::future_status::ready ? 0 : 4);
}

// A queued job was promised a run: when no stack can be mapped for its fiber,
// it still runs, on the carrier itself, instead of ending the process.
TEST(Executor, AQueuedJobRunsWhenNoFiberStackCanBeMapped) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer reserves address space of its own";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_a_job_with_no_room_for_a_stack(), ::testing::ExitedWithCode(0), "");
}

TEST(Executor, FullQueueRunsTheJobInTheCaller) {
  Executor executor(1, 1);
  CarrierGate gate;
  auto blocker = executor.submit(gate.blocker());
  ASSERT_TRUE(gate.wait_until_blocked());
  auto queued = executor.submit([] { return std::this_thread::get_id(); });
  auto overflow = executor.submit([] { return std::this_thread::get_id(); });
  ASSERT_EQ(overflow.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(overflow.get(), std::this_thread::get_id());
  gate.open();
  EXPECT_NE(queued.get(), std::this_thread::get_id());
  blocker.get();
}

TEST(Executor, DestructionRunsEveryQueuedJob) {
  std::atomic<int> ran{0};
  {
    Executor executor(2);
    for (int i = 0; i < 100; ++i) (void)executor.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran, 100);
}

// Jobs submitted from several outside threads at once that
// wait: the executor must still outlive every one of them, whichever thread
// submitted it.
TEST(Executor, DestructionWaitsForJobsSubmittedFromOtherThreadsThatWait) {
  constexpr int kThreads = 4;
  constexpr int kJobsEach = 25;
  std::atomic<int> finished{0};
  {
    Executor executor(2);
    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < kJobsEach; ++i) {
          (void)executor.submit([&finished, i] {
            sleep_for(std::chrono::milliseconds(1 + i % 5));
            ++finished;
          });
        }
      });
    }
    for (auto& submitter : submitters) submitter.join();
  }
  EXPECT_EQ(finished, kThreads * kJobsEach);
}

// Idle carriers first watch the queue, then sleep; a job must run whichever of
// the two they are doing when it arrives.
TEST(Executor, JobPostedWhileEveryWorkerSleepsStillRuns) {
  Executor executor(3);
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(comes_true([&] { return executor.sleeping_carriers() == 3; }))
        << "round " << round << ": " << executor.sleeping_carriers() << " asleep";
    std::vector<Future<int>> results;
    for (int i = 0; i <= round; ++i) results.push_back(executor.submit([i] { return i; }));
    for (int i = 0; i <= round; ++i) {
      ASSERT_EQ(results[i].wait_for(vesk::testing::kHangGuard), std::future_status::ready) << "round " << round << ", job " << i;
      EXPECT_EQ(results[i].get(), i);
    }
  }
}

TEST(Executor, TrySubmitRefusesOnceTheQueueIsFullAndRunsWhatItTook) {
  Executor executor(1, 2);
  CarrierGate gate;
  std::promise<void> first;
  std::promise<void> second;
  ASSERT_TRUE(executor.try_submit(gate.blocker()));
  ASSERT_TRUE(gate.wait_until_blocked());
  EXPECT_TRUE(executor.try_submit([&] { first.set_value(); }));
  EXPECT_TRUE(executor.try_submit([&] { second.set_value(); }));
  bool refused_ran = false;
  EXPECT_FALSE(executor.try_submit([&] { refused_ran = true; }));
  gate.open();
  EXPECT_EQ(first.get_future().wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  EXPECT_EQ(second.get_future().wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  // The queue has room again once the jobs have been taken.
  std::promise<void> again;
  ASSERT_TRUE(executor.try_submit([&] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  // Taken in order, the refused job would have run before this one.
  EXPECT_FALSE(refused_ran);
}

// Producers post bursts of jobs and wait for each burst before pausing for
// the next, so carriers keep passing between running, watching the queue and
// sleeping; a job left in the queue while every carrier sleeps stalls its
// burst and is reported.
TEST(Executor, NoJobIsLostUnderBurstsOfPostsFromManyThreads) {
  constexpr int kProducers = 4;
  constexpr int kBursts = 400;
  Executor executor(3, 1024);
  std::atomic<int> stalled{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Shared with the jobs: one that is lost and only runs at shutdown must find it.
      auto done = std::make_shared<std::atomic<int>>(0);
      int posted = 0;
      for (int burst = 0; burst < kBursts && stalled == 0; ++burst) {
        const int size = 1 + (burst * 5 + p) % 7;
        for (int i = 0; i < size; ++i) {
          if (executor.try_submit([done] { ++*done; })) ++posted;
        }
        const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kHangGuard;
        while (*done < posted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (*done < posted) ++stalled;
        // Pauses shorter and longer than a carrier watches the queue (a sleep
        // could not be this short).
        const auto resume = std::chrono::steady_clock::now() + std::chrono::microseconds((burst * 37 + p * 11) % 200);
        while (std::chrono::steady_clock::now() < resume) std::this_thread::yield();
      }
    });
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(stalled, 0);
}


}  // namespace
}  // namespace vesk::host::runtime
