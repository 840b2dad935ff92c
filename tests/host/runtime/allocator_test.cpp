#include "host/runtime/allocator.hpp"

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/process_status.hpp"
#include "host/runtime/blocking_lane.hpp"
#include "host/runtime/executor.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::host::runtime {
namespace {

using fakes::resident_bytes;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif
constexpr const char* kNotOwn = "the sanitizer's allocator replaces jemalloc in this build";

// What every program of the build is linked to start with (allocator_settings/).
constexpr AllocatorSettings kShipped{.background_threads = true, .arenas = 4, .dirty_decay_ms = 1000,
                                     .muzzy_decay_ms = 0};

std::string described(const std::optional<AllocatorSettings>& settings) {
  if (!settings) return "no jemalloc";
  return "background threads " + std::to_string(settings->background_threads) + ", " +
         std::to_string(settings->arenas) + " arenas, dirty decay " + std::to_string(settings->dirty_decay_ms) +
         " ms, muzzy decay " + std::to_string(settings->muzzy_decay_ms) + " ms";
}

TEST(Allocator, TheProcessRunsWithTheSettingsItWasLinkedWith) {
  if (!kOwnAllocator) {
    EXPECT_FALSE(allocator_settings()) << "jemalloc reports settings beside the sanitizer's allocator";
    GTEST_SKIP() << kNotOwn;
  }
  EXPECT_EQ(allocator_settings(), kShipped) << described(allocator_settings());
}

// Run in a child started anew with MALLOC_CONF set (jemalloc reads it once, at
// its start): exits 0 when the child runs with `expected`.
void exit_with_settings_as(const AllocatorSettings& expected) {
  const auto settings = allocator_settings();
  std::fprintf(stderr, "%s\n", described(settings).c_str());
  std::_Exit(settings == expected ? 0 : 1);
}

TEST(Allocator, TheEnvironmentOverridesTheSettings) {
  if (!kOwnAllocator) GTEST_SKIP() << kNotOwn;
  struct Case {
    const char* malloc_conf;
    AllocatorSettings expected;
  };
  const Case cases[] = {
      {"narenas:2,dirty_decay_ms:5000", {.background_threads = true, .arenas = 2, .dirty_decay_ms = 5000}},
      {"background_thread:false", {.background_threads = false, .arenas = 4, .dirty_decay_ms = 1000}},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is this program started again
  for (const Case& c : cases) {
    SCOPED_TRACE(c.malloc_conf);
    ASSERT_EQ(::setenv("MALLOC_CONF", c.malloc_conf, 1), 0);
    EXPECT_EXIT(exit_with_settings_as(c.expected), ::testing::ExitedWithCode(0), "");
    ::unsetenv("MALLOC_CONF");
  }
}

// A fork leaves the purging threads behind; a forked child that goes on to
// serve starts them again.
TEST(Allocator, AForkedChildStartsThePurgingThreadsAgain) {
  if (!kOwnAllocator) GTEST_SKIP() << kNotOwn;
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");  // the child is a fork of this process
  EXPECT_EXIT(
      {
        const bool left_behind = !allocator_settings()->background_threads;
        restart_allocator_threads();
        std::_Exit(left_behind && allocator_settings() == kShipped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style);
}

// A burst of 60 KiB bodies read on several carriers at once: once they are
// freed, their pages go back to the system by themselves, whichever arena
// the threads took them from, though nothing asks for it.
TEST(Allocator, WhatABurstFreedGoesBackByItself) {
  if (!kOwnAllocator) GTEST_SKIP() << kNotOwn;
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kBlock = 60 * 1024;
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kBlocksEach = 64 * kMiB / kBlock / kThreads;
  // What earlier tests freed goes back now, not while the burst is measured,
  // however long they took.
  return_freed_pages();
  const std::size_t before = resident_bytes();
  std::latch all_hold(kThreads + 1);
  std::latch measured(1);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (std::size_t i = 0; i < kBlocksEach; ++i) {
        blocks.emplace_back(new char[kBlock]);
        std::memset(blocks.back().get(), 1, kBlock);  // resident, not just reserved
      }
      all_hold.count_down();
      measured.wait();
    });
  }
  all_hold.arrive_and_wait();
  const std::size_t at_peak = resident_bytes();
  measured.count_down();
  for (auto& thread : threads) thread.join();
  ASSERT_GT(at_peak, before + 48 * kMiB) << "the burst was not resident";
  EXPECT_TRUE(vesk::testing::comes_true([&] { return resident_bytes() < before + 4 * kMiB; }))
      << (resident_bytes() - before) / kMiB << " MiB more than before the burst, " << (at_peak - before) / kMiB
      << " MiB at its peak";
}

// Run in a child whose freed pages never go back by decay (MALLOC_CONF
// dirty_decay_ms:-1): a burst freed on several threads goes back once the
// work that held it tells what it gave back past the bound, and exits 0.
void exit_once_a_burst_told_freed_goes_back() {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kBlock = 60 * 1024;
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kBlocksEach = 48 * kMiB / kBlock / kThreads;
  bound_freed_pages(8 * kMiB);
  const std::size_t before = resident_bytes();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (std::size_t i = 0; i < kBlocksEach; ++i) {
        blocks.emplace_back(new char[kBlock]);
        std::memset(blocks.back().get(), 1, kBlock);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::size_t freed = resident_bytes() - before;
  std::fprintf(stderr, "%zu MiB freed and still resident\n", freed / kMiB);
  if (freed < 32 * kMiB) std::_Exit(2);  // decay gave them back: nothing to tell apart
  note_freed(kThreads * kBlocksEach * kBlock);
  const bool back = vesk::testing::comes_true([&] { return resident_bytes() < before + 16 * kMiB; });
  std::fprintf(stderr, "%zu MiB above before once told\n", (resident_bytes() - before) / kMiB);
  std::_Exit(back ? 0 : 1);
}

TEST(Allocator, FreedPagesPastTheBoundGoBackOnceTheWorkThatFreedThemTells) {
  if (!kOwnAllocator) GTEST_SKIP() << kNotOwn;
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child is this program started again
  ASSERT_EQ(::setenv("MALLOC_CONF", "dirty_decay_ms:-1", 1), 0);
  EXPECT_EXIT(exit_once_a_burst_told_freed_goes_back(), ::testing::ExitedWithCode(0), "");
  ::unsetenv("MALLOC_CONF");
}

// Jobs on `threads` threads of one kind at once, kept (with the threads)
// until it goes.
using Started = std::shared_ptr<void>;
using StartOnEach = std::function<Started(std::size_t threads, const std::function<void()>& job)>;

Started on_lane_threads(std::size_t threads, const std::function<void()>& job) {
  struct Held {
    explicit Held(std::size_t threads) : lane("test", "test jobs", threads, BlockingLane::WhenFull::wait) {}
    ~Held() {
      for (auto& caller : callers) caller.join();
    }
    BlockingLane lane;
    std::vector<std::thread> callers;
  };
  auto held = std::make_shared<Held>(threads);
  for (std::size_t i = 0; i < threads; ++i) held->callers.emplace_back([&lane = held->lane, job] { lane.run(job); });
  return held;
}

Started on_carriers(std::size_t threads, const std::function<void()>& job) {
  auto executor = std::make_shared<Executor>(threads);
  for (std::size_t i = 0; i < threads; ++i) EXPECT_TRUE(executor->try_submit(job));
  return executor;
}

// A thread keeps blocks it freed in a cache of its own, emptied only as it
// goes on allocating: left idle after a burst, a lane's thread or a carrier
// held what the burst freed, tens of MiB over a server's threads. Idle, it
// gives them back, and their pages go back as any freed page does.
TEST(Allocator, AThreadIdleAfterABurstGivesBackWhatItsCacheKept) {
  if (!kOwnAllocator) GTEST_SKIP() << kNotOwn;
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kThreads = 8;
  // Blocks of the sizes a thread caches 20 of each (16 to 32 KiB): about
  // 2.4 MiB cached a thread once they are freed.
  constexpr std::size_t kEachSize = 20;
  const auto fill_cache = [] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t kib = 16; kib <= 32; kib += 4) {
      for (std::size_t i = 0; i < kEachSize; ++i) {
        blocks.emplace_back(new char[kib * 1024]);
        std::memset(blocks.back().get(), 1, kib * 1024);  // resident, not just reserved
      }
    }
  };
  struct Row {
    const char* threads;
    StartOnEach start;
  };
  const Row rows[] = {{"a lane's threads", on_lane_threads}, {"an executor's carriers", on_carriers}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.threads);
    return_freed_pages();
    const std::size_t before = resident_bytes();
    std::latch cached(kThreads + 1);
    std::latch measured(1);
    std::latch done(kThreads);
    // Each job holds its thread until every cache is measured full, so no
    // thread is idle before then, however slowly this one looks.
    Started started = row.start(kThreads, [&] {
      fill_cache();
      cached.count_down();
      measured.wait();
      done.count_down();
    });
    cached.arrive_and_wait();
    const std::size_t at_peak = resident_bytes();
    measured.count_down();
    done.wait();
    ASSERT_GT(at_peak, before + 12 * kMiB) << "the threads' caches did not hold the blocks they freed";
    EXPECT_TRUE(vesk::testing::comes_true([&] { return resident_bytes() < before + 4 * kMiB; }))
        << (resident_bytes() - before) / kMiB << " MiB more than before the burst, " << (at_peak - before) / kMiB
        << " MiB while the threads held their caches";
  }
}

// Minor page faults of the calling thread so far.
long faults_of_this_thread() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A large body, read room or answer comes and goes with each request: freed,
// its block is taken again by the next, pages and all, rather than mapped
// anew and faulted in page by page for every request.
TEST(Allocator, ALargeBlockFreedIsTakenAgainWithItsPages) {
  if (!kOwnAllocator) GTEST_SKIP() << kNotOwn;
  constexpr int kRounds = 100;
  for (const std::size_t kib : {40, 100, 1024}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const std::size_t bytes = kib * 1024;
    const auto round = [bytes] {
      const std::unique_ptr<char[]> block(new char[bytes]);
      std::memset(block.get(), 1, bytes);
    };
    round();  // its first pages
    const long before = faults_of_this_thread();
    for (int i = 0; i < kRounds; ++i) round();
    const long per_round = static_cast<long>(bytes / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
    // Every page faulted in again at each round would be kRounds * per_round.
    EXPECT_LT(faults_of_this_thread() - before, kRounds * per_round / 4) << per_round << " pages a round";
  }
}

}  // namespace
}  // namespace vesk::host::runtime
