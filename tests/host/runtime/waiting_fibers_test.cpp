#include "host/runtime/blocking.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fan_out.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/semaphore.hpp"
#include "host/runtime/work_limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

// Timed waits start the event loop thread, and blocking calls the blocking
// pool's, both for the rest of the process: these cases come after the ones
// that fork (this file sorts after them).

namespace vesk::host::runtime {
namespace {

using namespace std::chrono_literals;

std::vector<int> item_numbers(int count) {
  std::vector<int> items(count);
  for (int i = 0; i < count; ++i) items[i] = i;
  return items;
}

// One carrier, many jobs that each wait: every job gets to its wait while
// the others are still waiting, so waiting holds no carrier.
TEST(ExecutorFibers, AWaitingFiberFreesItsCarrier) {
  constexpr int kJobs = 50;
  Executor executor(1);
  std::mutex mutex;
  Condition opened;
  bool open = false;
  int waiting = 0;
  int peak = 0;
  std::vector<Future<int>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(executor.submit([&, i] {
      std::unique_lock lock(mutex);
      peak = std::max(peak, ++waiting);
      opened.wait(lock, [&] { return open; });
      --waiting;
      return i;
    }));
  }
  {
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (waiting < kJobs && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      std::this_thread::sleep_for(1ms);
      lock.lock();
    }
    EXPECT_EQ(waiting, kJobs);
    open = true;
  }
  opened.notify_all();
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_EQ(jobs[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(jobs[i].get(), i);
  }
  EXPECT_EQ(peak, kJobs);
}

// Waits with a deadline and pauses end on time for fibers and threads alike,
// and a fan-out from a fiber waits for its items without holding the only
// carrier (its items wait as well).
TEST(ExecutorFibers, TimedWaitsSleepsAndFanOutOnOneCarrier) {
  Executor executor(1);
  std::atomic<int> sleeping{0};
  auto fan_out = executor.submit([&] {
    return executor.map_ordered(item_numbers(20), [&](int i) {
      ++sleeping;
      sleep_for(50ms);
      return i * 2;
    });
  });
  auto timed = executor.submit([] {
    std::mutex mutex;
    Condition never;
    std::unique_lock lock(mutex);
    return never.wait_for(lock, 20ms, [] { return false; });
  });
  ASSERT_EQ(fan_out.wait_for(10s), std::future_status::ready);
  const auto doubled = fan_out.get();
  ASSERT_EQ(doubled.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(doubled[i], i * 2);
  EXPECT_EQ(sleeping, 20);
  ASSERT_EQ(timed.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(timed.get());
  // A plain thread waits as it always did.
  std::mutex mutex;
  Condition never;
  std::unique_lock lock(mutex);
  EXPECT_FALSE(never.wait_for(lock, 5ms, [] { return false; }));
}

// A future read by a fiber suspends it: the job it waits for runs on the
// same, only, carrier.
TEST(ExecutorFibers, FutureWaitedOnByAFiberLetsItsJobRun) {
  Executor executor(1);
  auto outer = executor.submit([&executor] {
    auto inner = executor.submit([] { return 7; });
    return inner.get() + 1;
  });
  ASSERT_EQ(outer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(outer.get(), 8);
}

TEST(ExecutorFibers, BlockingCallsNeverRunOnACarrier) {
  Executor executor(2);
  struct Seen {
    bool on_carrier = true;
    bool on_fiber = true;
    bool on_pool = false;
  };
  auto seen = executor.submit([&executor] {
    return run_blocking([&executor] {
      return Seen{executor.in_worker_thread(), on_fiber(), on_blocking_pool()};
    });
  });
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  const Seen inside = seen.get();
  EXPECT_FALSE(inside.on_carrier);
  EXPECT_FALSE(inside.on_fiber);
  EXPECT_TRUE(inside.on_pool);
  // Its error reaches the fiber that asked.
  auto failing = executor.submit([] { return run_blocking([]() -> int { throw std::runtime_error("blocked"); }); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  // From a plain thread it runs where it is called.
  const auto here = std::this_thread::get_id();
  EXPECT_EQ(run_blocking([] { return std::this_thread::get_id(); }), here);
}

// A fiber's slot value goes with it when it is resumed on another carrier,
// and is not seen by other fibers of the same carrier.
TEST(ExecutorFibers, FiberSlotFollowsItsFiber) {
  static FiberSlot slot;
  Executor executor(4);
  std::vector<Future<bool>> jobs;
  for (int i = 1; i <= 64; ++i) {
    jobs.push_back(executor.submit([i] {
      if (slot.get() != 0) return false;
      slot.set(static_cast<std::uintptr_t>(i));
      for (int round = 0; round < 5; ++round) {
        sleep_for(1ms);
        if (slot.get() != static_cast<std::uintptr_t>(i)) return false;
      }
      return true;
    }));
  }
  for (auto& job : jobs) EXPECT_TRUE(job.get());
}

// Destruction waits for started jobs that are still waiting.
TEST(ExecutorFibers, DestructionLetsWaitingJobsFinish) {
  std::atomic<int> finished{0};
  {
    Executor executor(2);
    for (int i = 0; i < 20; ++i) {
      (void)executor.submit([&] {
        sleep_for(20ms);
        ++finished;
      });
    }
  }
  EXPECT_EQ(finished, 20);
}

// A job run on the calling thread is a fiber there until it first waits;
// after the wait it goes on on a carrier and the caller is long free.
TEST(ExecutorFibers, AJobRunHereGoesOnOnACarrierAfterItsWait) {
  // Where a fiber runs is asked of the executor (an out-of-line call): a
  // thread id read before a wait may be reused by the compiler after it.
  struct Seen {
    bool carrier_before = true;
    bool fiber_before = false;
    bool carrier_after = false;
  };
  auto executor = std::make_unique<Executor>(1);
  std::mutex mutex;
  Condition opened;
  bool open = false;
  Seen seen;
  std::promise<void> finished;
  bool returned_before_wait_ended = false;
  ASSERT_TRUE(executor->try_run_here([&] {
    seen.carrier_before = executor->in_worker_thread();
    seen.fiber_before = on_fiber();
    {
      std::unique_lock lock(mutex);
      opened.wait(lock, [&] { return open; });
    }
    seen.carrier_after = executor->in_worker_thread();
    finished.set_value();
  }));
  {
    std::lock_guard lock(mutex);
    returned_before_wait_ended = !open;
    open = true;
  }
  opened.notify_all();
  ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(returned_before_wait_ended);
  EXPECT_FALSE(seen.carrier_before);
  EXPECT_TRUE(seen.fiber_before);
  EXPECT_TRUE(seen.carrier_after);

  // A job that never waits has finished, here, when the call returns.
  bool ran_here = false;
  ASSERT_TRUE(executor->try_run_here([&] { ran_here = on_fiber() && !executor->in_worker_thread(); }));
  EXPECT_TRUE(ran_here);

  // From a fiber the job is queued for a carrier instead.
  std::promise<bool> nested;
  auto outer = executor->submit([&] {
    return executor->try_run_here([&] { nested.set_value(executor->in_worker_thread()); });
  });
  EXPECT_TRUE(outer.get());
  auto nested_done = nested.get_future();
  ASSERT_EQ(nested_done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(nested_done.get());
  executor.reset();
}

// A fiber that waits inside a catch block and goes on on another thread
// still handles its own exception there, and leaves nothing behind on the
// thread it started on (the runtime keeps exceptions being handled per thread).
TEST(ExecutorFibers, AFiberWaitingInACatchBlockKeepsItsException) {
  auto executor = std::make_unique<Executor>(2);
  std::mutex mutex;
  Condition opened;
  bool open = false;
  int waiting = 0;
  auto handle_after_a_wait = [&](const std::string& name) -> std::string {
    try {
      throw std::runtime_error(name);
    } catch (const std::exception&) {
      {
        std::unique_lock lock(mutex);
        ++waiting;
        opened.wait(lock, [&] { return open; });
      }
      const std::exception_ptr handled = std::current_exception();
      if (!handled) return "none";
      try {
        std::rethrow_exception(handled);
      } catch (const std::runtime_error& e) {
        return e.what();
      }
    }
  };
  std::promise<std::string> here;
  ASSERT_TRUE(executor->try_run_here([&] { here.set_value(handle_after_a_wait("started here")); }));
  auto queued = executor->submit([&] { return handle_after_a_wait("queued"); });
  {
    std::unique_lock lock(mutex);
    for (int i = 0; i < 10000 && waiting < 2; ++i) {
      lock.unlock();
      std::this_thread::sleep_for(1ms);
      lock.lock();
    }
    ASSERT_EQ(waiting, 2);
    open = true;
  }
  opened.notify_all();
  auto here_done = here.get_future();
  ASSERT_EQ(here_done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(here_done.get(), "started here");
  EXPECT_EQ(queued.get(), "queued");
  EXPECT_FALSE(std::current_exception());
  EXPECT_EQ(std::uncaught_exceptions(), 0);
  executor.reset();
}

// A job whose wait would hold the only carrier never lets the others run; the
// executor is then left behind, as its destructor would wait for that job.
template <class R>
bool finishes_on_one_carrier(std::unique_ptr<Executor>& executor, Future<R>& job) {
  if (job.wait_for(10s) == std::future_status::ready) return true;
  (void)executor.release();
  return false;
}

// The fan-out's waits (for a lane of a credential, for its items to finish)
// suspend the fiber: on one carrier every item gets to its outside call while
// the others wait in theirs, and a credential's bound still holds.
TEST(FanOutOnFibers, ItemsAndLanesWaitWithoutHoldingTheCarrier) {
  struct Case {
    std::string credential;
    int expected_peak;
  };
  const Case cases[] = {{"", 4}, {"token", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential);
    WorkLimits limits;
    limits.per_request = 4;
    limits.per_credential = 1;
    set_work_limits(limits);
    auto executor = std::make_unique<Executor>(1);
    std::atomic<int> current{0};
    std::atomic<int> peak{0};
    auto job = executor->submit([&] {
      return fan_out(*executor, item_numbers(8), [&](int i) {
        const int now = ++current;
        peak = std::max(peak.load(), now);
        sleep_for(5ms);
        --current;
        return i + 1;
      }, {.credential = c.credential});
    });
    const bool finished = finishes_on_one_carrier(executor, job);
    set_work_limits(WorkLimits{});
    ASSERT_TRUE(finished);
    const auto results = job.get();
    ASSERT_EQ(results.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], i + 1);
    EXPECT_EQ(peak, c.expected_peak);
  }
}

// A fiber waiting for a unit, or pausing as a service asked, leaves the only
// carrier to the job that releases it.
TEST(FanOutOnFibers, SemaphoreAndPauseSuspendTheFiber) {
  auto executor = std::make_unique<Executor>(1);
  Semaphore units(0);
  std::atomic<bool> released{false};
  auto waiting = executor->submit([&] { return units.acquire({}) && released.load(); });
  auto pausing = executor->submit([] { return pause_until(std::chrono::steady_clock::now() + 20ms, {}); });
  auto releasing = executor->submit([&] {
    released = true;
    units.release();
  });
  ASSERT_TRUE(finishes_on_one_carrier(executor, waiting));
  EXPECT_TRUE(waiting.get());
  ASSERT_TRUE(finishes_on_one_carrier(executor, pausing));
  EXPECT_TRUE(pausing.get());
  releasing.get();
}

// The caller, and the credential slots held, follow the fiber that set them
// from carrier to carrier; other fibers of the same carrier see their own.
TEST(FanOutOnFibers, CallerStateFollowsItsFiber) {
  Executor executor(4);
  std::vector<Future<bool>> jobs;
  for (int i = 0; i < 64; ++i) {
    jobs.push_back(executor.submit([i] {
      if (current_requester() != nullptr || holds_credential_slot("lane " + std::to_string(i))) return false;
      const auto mine = std::make_shared<Requester>();
      const RequesterScope scope(mine);
      const HeldCredentialSlot held("lane " + std::to_string(i));
      for (int round = 0; round < 5; ++round) {
        sleep_for(1ms);
        if (current_requester() != mine) return false;
        if (!holds_credential_slot("lane " + std::to_string(i))) return false;
        if (holds_credential_slot("lane " + std::to_string((i + 1) % 64))) return false;
      }
      return true;
    }));
  }
  for (auto& job : jobs) EXPECT_TRUE(job.get());
  // Scopes end in order on a plain thread too.
  EXPECT_EQ(current_requester(), nullptr);
  const auto outer = std::make_shared<Requester>();
  {
    const RequesterScope first(outer);
    {
      const RequesterScope second(std::make_shared<Requester>());
      EXPECT_NE(current_requester(), outer);
    }
    EXPECT_EQ(current_requester(), outer);
  }
  EXPECT_EQ(current_requester(), nullptr);
}

}  // namespace
}  // namespace vesk::host::runtime
