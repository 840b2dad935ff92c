#include "host/runtime/current_waiters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace vesk::host::runtime {
namespace {

// A read is never torn: while only one key's waiters (one verified user of
// it, and its work for no verified user) keep joining and leaving, a reader
// never takes them for another key's, nor the user's for another user's.
TEST(CurrentWaitersTest, AReaderNeverTakesAnOwnersOwnWaitersForAnothers) {
  CurrentWaiters waiters;
  constexpr std::size_t kKey = 7;
  constexpr std::size_t kUser = 100;
  constexpr int kRounds = 200000;
  std::atomic<bool> writing{true};
  std::atomic<std::size_t> another_key{0};
  std::atomic<std::size_t> another_user{0};
  std::thread reader([&] {
    while (writing.load()) {
      if (waiters.other_key_waits(kKey)) another_key.fetch_add(1);
      if (waiters.other_user_waits(kKey, kUser)) another_user.fetch_add(1);
    }
  });
  std::vector<std::thread> writers;
  for (std::size_t writer = 0; writer < 3; ++writer) {
    writers.emplace_back([&waiters, writer] {
      const std::size_t user = writer == 0 ? 0 : kUser;
      for (int round = 0; round < kRounds; ++round) {
        waiters.join(kKey, user);
        waiters.leave(kKey, user);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  reader.join();
  EXPECT_EQ(another_key.load(), 0u);
  EXPECT_EQ(another_user.load(), 0u);
  EXPECT_EQ(waiters.count(), 0u);
  EXPECT_FALSE(waiters.anyone_waits());
}

// A waiter counts from its join to its leave, and no longer: by its key
// and its user, with bucket numbers as large as the owner tables hold; two
// waiters of one owner both count until the last leaves.
TEST(CurrentWaitersTest, AWaiterCountsFromItsJoinToItsLeaveByItsBuckets) {
  CurrentWaiters waiters;
  constexpr std::size_t kLastKey = CurrentWaiters::kKeySlots - 1;
  constexpr std::size_t kLastUser = CurrentWaiters::kUserSlots - 1;
  EXPECT_FALSE(waiters.other_key_waits(1));
  waiters.join(kLastKey, kLastUser);
  EXPECT_TRUE(waiters.other_key_waits(1));
  EXPECT_FALSE(waiters.other_key_waits(kLastKey));
  EXPECT_TRUE(waiters.other_user_waits(kLastKey, 1));
  EXPECT_FALSE(waiters.other_user_waits(kLastKey, kLastUser));
  EXPECT_FALSE(waiters.other_user_waits(kLastKey - 1, 1));
  // A key's work for no verified user is its key waiting, never another
  // user of it: it may be that very user's request before its token was checked.
  waiters.join(7, 0);
  EXPECT_TRUE(waiters.other_key_waits(8));
  EXPECT_FALSE(waiters.other_user_waits(7, 1));
  waiters.join(kLastKey, kLastUser);
  waiters.leave(kLastKey, kLastUser);
  EXPECT_TRUE(waiters.other_user_waits(kLastKey, 1)) << "one of the owner's two waiters still waits";
  waiters.leave(kLastKey, kLastUser);
  EXPECT_FALSE(waiters.other_user_waits(kLastKey, 1));
  EXPECT_FALSE(waiters.other_key_waits(7));
  EXPECT_EQ(waiters.count(), 1u);
  waiters.leave(7, 0);
  EXPECT_FALSE(waiters.other_key_waits(1));
  EXPECT_FALSE(waiters.anyone_waits());
}

}  // namespace
}  // namespace vesk::host::runtime
