#include "host/runtime/executor.hpp"
#include "fakes/hang_guard.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

// Sorts before waiting_fibers_test.cpp: the cases that fork come before the
// ones that start the event loop and blocking pool threads for good.

namespace vesk::host::runtime {
namespace {

using namespace std::chrono_literals;

// Runs `job` as the only job of a one-carrier executor and waits for it.
void run_on_fiber(const std::function<void()>& job) {
  Executor executor(1);
  auto done = executor.submit([&] {
    if (!on_fiber()) std::abort();
    job();
  });
  if (done.wait_for(vesk::testing::kHangGuard) != std::future_status::ready) std::abort();
  done.get();
}

struct Waiting {
  const char* name;
  std::function<void()> job;
};

// A fiber switched out while its carrier holds a counted lock: the waits a
// fiber can make while still holding a lock it took.
std::vector<Waiting> faulty_waits() {
  return {
      {"a mutex held across a sleep",
       [] {
         ThreadMutex mutex;
         std::lock_guard lock(mutex);
         sleep_for(1ms);
       }},
      {"a shared lock held across a sleep",
       [] {
         SharedThreadMutex mutex;
         std::shared_lock lock(mutex);
         sleep_for(1ms);
       }},
      {"a mutex held across a condition wait on another lock",
       [] {
         ThreadMutex outer;
         ThreadMutex inner;
         Condition never;
         std::lock_guard held(outer);
         std::unique_lock lock(inner);
         (void)never.wait_until(lock, std::chrono::steady_clock::now() + 1ms);
       }},
  };
}

// Each case runs in a process of its own (the style re-runs the test
// program for the statement), so what an earlier case or run of this one
// did to the checks is never what this one sees.
void expect_fault(const Waiting& wait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(run_on_fiber(wait.job), "holds 1 thread-blocking lock.*ThreadMutex or SharedThreadMutex at\\): 0x")
      << wait.name;
}

// Where a fault only logs, the first one is counted and turns the checks off
// for the process: the faults after it are not counted.
void expect_first_fault_counted_and_checks_off() {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto before = plain_lock_faults();
        for (const auto& wait : faulty_waits()) run_on_fiber(wait.job);
        const auto counted = plain_lock_faults() - before;
        std::fprintf(stderr, "faults counted: %llu\n", static_cast<unsigned long long>(counted));
        std::exit(counted == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "faults counted: 1\n");
}

TEST(PlainLockCheck, AFiberSwitchedOutWhileHoldingAPlainLockFailsLoudly) {
  if (plain_lock_fault_mode() == PlainLockFault::log) {
    expect_first_fault_counted_and_checks_off();
    return;
  }
  for (const auto& wait : faulty_waits()) expect_fault(wait);
}

// What a fiber may do: wait with the lock the wait releases, hold a fiber
// mutex across a wait, release a plain lock before waiting.
TEST(PlainLockCheck, WaitsThatHoldNoPlainLockPass) {
  const std::vector<Waiting> fine = {
      {"a condition wait releasing its mutex",
       [] {
         ThreadMutex mutex;
         Condition never;
         std::unique_lock lock(mutex);
         (void)never.wait_until(lock, std::chrono::steady_clock::now() + 1ms);
         if (!lock.owns_lock()) std::abort();
       }},
      {"a condition wait releasing a shared lock",
       [] {
         SharedThreadMutex mutex;
         Condition never;
         std::shared_lock lock(mutex);
         (void)never.wait_until(lock, std::chrono::steady_clock::now() + 1ms);
       }},
      {"a fiber mutex held across a sleep",
       [] {
         FiberMutex mutex;
         std::lock_guard lock(mutex);
         sleep_for(1ms);
       }},
      {"a mutex released before a sleep",
       [] {
         ThreadMutex mutex;
         { std::lock_guard lock(mutex); }
         sleep_for(1ms);
       }},
  };
  const auto before = plain_lock_faults();
  for (const auto& wait : fine) {
    run_on_fiber(wait.job);
    EXPECT_EQ(plain_lock_faults(), before) << wait.name;
  }
  EXPECT_EQ(plain_locks_held(), 0u);
}

// Callers of a fiber mutex held across a long wait are more than the
// carriers: they wait suspended, the carriers stay free for other work, and
// each gets the mutex in turn once it is released.
TEST(FiberMutex, WaitersMoreThanCarriersLeaveTheCarriersFree) {
  constexpr int kCallers = 8;
  Executor executor(2);
  FiberMutex mutex;
  std::mutex gate_mutex;
  Condition gate;
  bool open = false;
  bool holding = false;
  int inside = 0;
  int most_inside = 0;
  auto holder = executor.submit([&] {
    std::lock_guard held(mutex);
    std::unique_lock lock(gate_mutex);
    holding = true;
    gate.notify_all();
    gate.wait(lock, [&] { return open; });
  });
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(gate.wait_for(lock, vesk::testing::kHangGuard, [&] { return holding; }));
  }
  std::vector<Future<void>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(executor.submit([&] {
      std::lock_guard held(mutex);
      most_inside = std::max(most_inside, ++inside);
      sleep_for(1ms);  // a wait while holding it, as a token request would
      --inside;
    }));
  }
  // Both carriers would be blocked by now if waiting for the mutex held them.
  auto other = executor.submit([] { return 42; });
  ASSERT_EQ(other.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  EXPECT_EQ(other.get(), 42);
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate.notify_all();
  ASSERT_EQ(holder.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
    caller.get();
  }
  EXPECT_EQ(most_inside, 1);
  // A plain thread takes it too, blocking as std::mutex would.
  const bool taken = mutex.try_lock();
  EXPECT_TRUE(taken);
  if (taken) mutex.unlock();
}

}  // namespace
}  // namespace vesk::host::runtime
