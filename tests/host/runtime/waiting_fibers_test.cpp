#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/process_status.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fan_out.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/semaphore.hpp"
#include "host/runtime/work_limits.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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
using vesk::testing::comes_true;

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
  EXPECT_TRUE(comes_true([&] {
    const std::lock_guard lock(mutex);
    return waiting == kJobs;
  })) << "not every job got to its wait";
  {
    const std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_EQ(jobs[i].wait_for(vesk::testing::kHangGuard), std::future_status::ready);
    EXPECT_EQ(jobs[i].get(), i);
  }
  EXPECT_EQ(peak, kJobs);
}

// Waits with a deadline end on time for fibers and threads alike (a fan-out
// on one carrier: FanOutOnFibers below).
TEST(ExecutorFibers, TimedWaitsEndOnOneCarrier) {
  Executor executor(1);
  auto timed = executor.submit([] {
    std::mutex mutex;
    Condition never;
    std::unique_lock lock(mutex);
    return never.wait_for(lock, 20ms, [] { return false; });
  });
  ASSERT_EQ(timed.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  EXPECT_FALSE(timed.get());
  // A plain thread waits as it always did.
  std::mutex mutex;
  Condition never;
  std::unique_lock lock(mutex);
  EXPECT_FALSE(never.wait_for(lock, 5ms, [] { return false; }));
}

// A timed wait a notify ends leaves nothing behind until its deadline: its
// timer, and the waiter it holds, go then. Calls waiting for a pooled
// connection, woken and waiting again by the thousand, had left tens of
// thousands of them in memory, each until its own deadline.
TEST(ExecutorFibers, ATimedWaitEndedByANotifyKeepsNothingUntilItsDeadline) {
  constexpr int kTurns = 20000;
  Executor executor(2);
  std::mutex mutex;
  Condition turned;
  int turn = 0;
  const std::size_t heap_before = fakes::heap_bytes_in_use();
  // Two fibers take turns, each waiting up to an hour for the other's.
  const auto player = [&](int first) {
    return executor.submit([&, first] {
      for (int mine = first; mine < 2 * kTurns; mine += 2) {
        std::unique_lock lock(mutex);
        while (turn != mine) (void)turned.wait_until(lock, std::chrono::steady_clock::now() + 1h);
        ++turn;
        turned.notify_all();
      }
      return first;
    });
  };
  Future<int> even = player(0);
  Future<int> odd = player(1);
  EXPECT_EQ(even.get(), 0);
  EXPECT_EQ(odd.get(), 1);
  EXPECT_TRUE(comes_true([&] { return fakes::heap_bytes_in_use() < heap_before + 1024 * 1024; }))
      << fakes::heap_bytes_in_use() - heap_before << " bytes more than before";
}

// Deep work, as a parse or a render is: touches `kDeepStackBytes` of the
// stack it runs on, and answers where they start.
constexpr std::size_t kDeepStackBytes = 160 * 1024;
[[gnu::noinline]] std::uintptr_t work_deep() {
  char frame[kDeepStackBytes];
  for (std::size_t at = 0; at < kDeepStackBytes; at += 1024) frame[at] = 1;
  // Kept: the writes are not optimized away.
  asm volatile("" : : "r"(frame) : "memory");
  return reinterpret_cast<std::uintptr_t>(frame);
}

// How many KiB of the pages of `bytes` from `from` are resident. Asked of
// the pages themselves, not of the process: what else the process frees or
// takes meanwhile (the allocator's background purge, another thread) never
// moves it. Pages no longer mapped count as given back.
long resident_kib(std::uintptr_t from, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t start = from / page * page;
  const std::uintptr_t end = (from + bytes + page - 1) / page * page;
  std::vector<unsigned char> resident((end - start) / page);
  if (::mincore(reinterpret_cast<void*>(start), end - start, resident.data()) != 0) return 0;
  const auto pages = std::count_if(resident.begin(), resident.end(), [](unsigned char in) { return (in & 1) != 0; });
  return static_cast<long>(static_cast<std::uintptr_t>(pages) * page / 1024);
}

// Fibers kept for later jobs once a burst of jobs that waited is over give
// back the pages those jobs touched of their stacks, keeping the mappings:
// after a burst of calls that waited (for a pooled connection) a thousand
// kept fibers had held a dozen MiB for good.
TEST(ExecutorFibers, FibersKeptAfterABurstGiveBackTheStackTheirJobsTouched) {
  constexpr int kJobs = 64;
  constexpr long kTouchedKib = static_cast<long>(kJobs * kDeepStackBytes / 1024);
  Executor executor(2);
  std::mutex mutex;
  Condition opened;
  bool open = false;
  int arrived = 0;
  std::vector<std::uintptr_t> touched;  // where each job's deep work was
  const auto touched_kib = [&] {
    long kib = 0;
    for (const std::uintptr_t at : touched) kib += resident_kib(at, kDeepStackBytes);
    return kib;
  };
  std::vector<Future<int>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(executor.submit([&, i] {
      const std::uintptr_t at = work_deep();
      // Every job holds its own fiber while the others run theirs.
      std::unique_lock lock(mutex);
      touched.push_back(at);
      ++arrived;
      opened.wait(lock, [&] { return open; });
      return i;
    }));
  }
  ASSERT_TRUE(comes_true([&] {
    const std::lock_guard lock(mutex);
    return arrived == kJobs;
  }));
  EXPECT_GE(touched_kib(), kTouchedKib / 2);
  {
    const std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(jobs[i].get(), i);
  EXPECT_TRUE(comes_true([&] { return touched_kib() < kTouchedKib / 4; }))
      << touched_kib() << " KiB of the touched stack pages still resident";
}

// A future read by a fiber suspends it: the job it waits for runs on the
// same, only, carrier.
TEST(ExecutorFibers, FutureWaitedOnByAFiberLetsItsJobRun) {
  Executor executor(1);
  auto outer = executor.submit([&executor] {
    auto inner = executor.submit([] { return 7; });
    return inner.get() + 1;
  });
  ASSERT_EQ(outer.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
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
      return Seen{executor.in_carrier_thread(), on_fiber(), on_blocking_pool()};
    });
  });
  ASSERT_EQ(seen.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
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

// A fiber's own value goes with it when it is resumed on another carrier,
// and is not seen by other fibers of the same carrier.
TEST(ExecutorFibers, FiberLocalFollowsItsFiber) {
  static FiberLocal local;
  Executor executor(4);
  std::vector<Future<bool>> jobs;
  for (int i = 1; i <= 64; ++i) {
    jobs.push_back(executor.submit([i] {
      if (local.get() != 0) return false;
      local.set(static_cast<std::uintptr_t>(i));
      for (int round = 0; round < 5; ++round) {
        sleep_for(1ms);
        if (local.get() != static_cast<std::uintptr_t>(i)) return false;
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

// A fiber that waits inside a catch block and goes on on another carrier
// still handles its own exception there, and leaves nothing behind on the
// carrier it left (the runtime keeps exceptions being handled per thread).
// Of two carriers, one is held while the fiber starts and the other while it
// goes on, so it starts on the one and goes on on the other.
TEST(ExecutorFibers, AFiberWaitingInACatchBlockKeepsItsException) {
  auto executor = std::make_unique<Executor>(2);
  std::mutex mutex;
  Condition changed;
  bool waiting = false;
  bool open = false;
  auto handle_after_a_wait = [&] {
    try {
      throw std::runtime_error("its own");
    } catch (const std::exception&) {
      {
        std::unique_lock lock(mutex);
        waiting = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
      }
      const std::exception_ptr handled = std::current_exception();
      if (!handled) return std::string("none");
      try {
        std::rethrow_exception(handled);
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
    }
  };
  // Holds a carrier's thread until `release` is set: no fiber goes on there meanwhile.
  const auto hold_a_carrier = [&](std::promise<void>& held, std::shared_future<void> release) {
    return executor->submit([&held, release] {
      held.set_value();
      release.wait();
    });
  };
  std::promise<void> first_held;
  std::promise<void> release_first;
  auto first = hold_a_carrier(first_held, release_first.get_future().share());
  first_held.get_future().wait();

  auto job = executor->submit(handle_after_a_wait);
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting; });
  }
  // The carrier the fiber left runs another job, which must see no exception of the fiber's.
  std::promise<void> second_held;
  std::promise<void> release_second;
  std::promise<bool> clean_there;
  auto second = executor->submit([&, release = release_second.get_future().share()] {
    clean_there.set_value(!std::current_exception() && std::uncaught_exceptions() == 0);
    second_held.set_value();
    release.wait();
  });
  second_held.get_future().wait();
  EXPECT_TRUE(clean_there.get_future().get());

  release_first.set_value();
  first.get();
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  ASSERT_EQ(job.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  EXPECT_EQ(job.get(), "its own");
  release_second.set_value();
  second.get();
  executor.reset();
}

// A job whose wait would hold the only carrier never lets the others run; the
// executor is then left behind, as its destructor would wait for that job.
template <class R>
bool finishes_on_one_carrier(std::unique_ptr<Executor>& executor, Future<R>& job) {
  if (job.wait_for(vesk::testing::kHangGuard) == std::future_status::ready) return true;
  (void)executor.release();
  return false;
}

// The fan-out's waits (for a lane of a credential, for its items to finish)
// suspend the fiber: on one carrier every item gets to its outside call while
// the others wait in theirs, and a credential's bound still holds.
TEST(FanOutOnFibers, ItemsAndLanesWaitWithoutHoldingTheCarrier) {
  constexpr int kPerRequest = 4;
  struct Case {
    std::string credential;
    int expected_peak;
  };
  const Case cases[] = {{"", kPerRequest}, {"token", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential);
    WorkLimits limits;
    limits.per_request = kPerRequest;
    limits.per_credential = 1;
    set_work_limits(limits);
    auto executor = std::make_unique<Executor>(1);
    std::atomic<int> current{0};
    std::atomic<int> peak{0};
    auto job = executor->submit([&] {
      const ContextScope request(WorkContext{std::make_shared<Requester>()});
      return fan_out(*executor, item_numbers(8), [&](int i) {
        const int now = ++current;
        peak = std::max(peak.load(), now);
        // The outside call: it lasts until as many items as the request may
        // run at once are in theirs, however slowly the carrier gets to them;
        // where the credential's bound keeps them out, for a while in which
        // they would get in if it did not.
        (void)comes_true([&] { return peak.load() >= kPerRequest; }, c.expected_peak == kPerRequest ? vesk::testing::kHangGuard : 5ms);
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

// The requester, and the credential permits held, follow the fiber that set them
// from carrier to carrier; other fibers of the same carrier see their own.
TEST(FanOutOnFibers, RequesterStateFollowsItsFiber) {
  Executor executor(4);
  std::vector<Future<bool>> jobs;
  for (int i = 0; i < 64; ++i) {
    jobs.push_back(executor.submit([i] {
      if (current_requester() != nullptr || holds_credential_permit("lane " + std::to_string(i))) return false;
      const auto mine = std::make_shared<Requester>();
      const RequesterScope scope(mine);
      const HeldCredentialPermit held("lane " + std::to_string(i));
      for (int round = 0; round < 5; ++round) {
        sleep_for(1ms);
        if (current_requester() != mine) return false;
        if (!holds_credential_permit("lane " + std::to_string(i))) return false;
        if (holds_credential_permit("lane " + std::to_string((i + 1) % 64))) return false;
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
