#include "host/queue/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace vesk::host::queue {
namespace {

using namespace std::chrono_literals;

std::vector<int> numbers(int count) {
  std::vector<int> items(count);
  for (int i = 0; i < count; ++i) items[i] = i;
  return items;
}

TEST(Executor, FanOutFromEveryWorkerFinishesInItemOrder) {
  // Each pool thread fans out over the same pool: waiting for helpers that can
  // never start would deadlock, so the caller must do the work itself.
  Executor executor(2);
  std::vector<std::future<std::vector<int>>> outer;
  for (int job = 0; job < 4; ++job) {
    outer.push_back(executor.submit([&executor, job] {
      return executor.map_ordered(numbers(50), [job](int i) { return job * 1000 + i; });
    }));
  }
  for (int job = 0; job < 4; ++job) {
    ASSERT_EQ(outer[job].wait_for(10s), std::future_status::ready);
    const auto results = outer[job].get();
    ASSERT_EQ(results.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(results[i], job * 1000 + i);
  }
}

TEST(Executor, MapOrderedRethrowsTheFirstFailureAfterEveryItemRan) {
  Executor executor(3);
  std::atomic<int> ran{0};
  try {
    (void)executor.map_ordered(numbers(20), [&](int i) {
      ++ran;
      if (i == 7 || i == 3) throw std::runtime_error("item " + std::to_string(i));
      return i;
    });
    FAIL() << "expected the item's error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "item 3");
  }
  EXPECT_EQ(ran, 20);
  EXPECT_TRUE(executor.map_ordered(std::vector<int>{}, [](int i) { return i; }).empty());
}

TEST(Executor, FullQueueRunsTheJobInTheCaller) {
  Executor executor(1, 1);
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool release = false;
  auto blocker = executor.submit([&] {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return started; }));
  }
  auto queued = executor.submit([] { return std::this_thread::get_id(); });
  auto overflow = executor.submit([] { return std::this_thread::get_id(); });
  ASSERT_EQ(overflow.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(overflow.get(), std::this_thread::get_id());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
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

}  // namespace
}  // namespace vesk::host::queue
