#include "host/runtime/recent_waiters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace vesk::host::runtime {
namespace {

// A waiter is noted whole: a reader never sees one owner's key with another
// owner's user. Eight owners, each with a key and a user of its own, keep
// taking the few places from one another while a reader asks, for each,
// whether another user of its key waits, which only such a mix could say.
TEST(RecentWaitersTest, AReaderNeverSeesOneWaitersKeyWithAnothersUser) {
  RecentWaiters waiters;
  waiters.set_window(std::chrono::hours(1));
  constexpr std::size_t kOwners = 8;
  constexpr int kNotes = 500000;
  std::atomic<bool> writing{true};
  std::atomic<std::size_t> mixed{0};
  std::thread reader([&] {
    while (writing.load()) {
      for (std::size_t i = 0; i < kOwners; ++i) {
        if (waiters.other_user_waits(1 + i, 100 + i)) mixed.fetch_add(1);
      }
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t writer = 0; writer < 3; ++writer) {
    writers.emplace_back([&waiters, writer] {
      for (int note = 0; note < kNotes; ++note) {
        const std::size_t i = (static_cast<std::size_t>(note) * 3 + writer) % kOwners;
        waiters.note(1 + i, 100 + i);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  reader.join();
  EXPECT_EQ(mixed.load(), 0u);
  // What was noted is still seen as waiting, by other keys and other users.
  EXPECT_TRUE(waiters.other_key_waits(1000));
  bool another_user_of_a_key = false;
  for (std::size_t i = 0; i < kOwners; ++i) another_user_of_a_key |= waiters.other_user_waits(1 + i, 999);
  EXPECT_TRUE(another_user_of_a_key);
  waiters.forget();
  EXPECT_FALSE(waiters.other_key_waits(1000));
}

// The window decides how long a refusal makes others' shares bind: none
// with no window, and bucket numbers as large as the owner tables hold are
// kept as they were given.
TEST(RecentWaitersTest, AWaiterCountsWithinTheWindowOnlyAndKeepsItsBuckets) {
  RecentWaiters waiters;
  constexpr std::size_t kLastKey = (std::size_t{1} << RecentWaiters::kKeyBits) - 1;
  constexpr std::size_t kLastUser = (std::size_t{1} << RecentWaiters::kUserBits) - 1;
  waiters.set_window(std::chrono::hours(1));
  waiters.note(kLastKey, kLastUser);
  EXPECT_TRUE(waiters.other_key_waits(1));
  EXPECT_FALSE(waiters.other_key_waits(kLastKey));
  EXPECT_TRUE(waiters.other_user_waits(kLastKey, 1));
  EXPECT_FALSE(waiters.other_user_waits(kLastKey, kLastUser));
  EXPECT_FALSE(waiters.other_user_waits(kLastKey - 1, 1));
  // A key's work for no verified user is its key waiting, never another
  // user of it: it may be that very user's request before its token was checked.
  waiters.note(7, 0);
  EXPECT_TRUE(waiters.other_key_waits(8));
  EXPECT_FALSE(waiters.other_user_waits(7, 1));
  waiters.set_window(std::chrono::seconds(0));
  EXPECT_FALSE(waiters.other_key_waits(1));
}

}  // namespace
}  // namespace vesk::host::runtime
