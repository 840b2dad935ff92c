#include "host/runtime/memory_budget.hpp"

#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fan_out.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <string>
#include <vector>

namespace vesk::host::runtime {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20U;

// One key's users share its share: one user filling its part is refused
// while the key's other users, and other keys, are still served.
TEST(MemoryBudgetTest, TakesWithinTheTotalEachKeysShareAndEachUsersPartAndGivesBack) {
  MemoryBudget budget(16 * kMiB, 8 * kMiB, 4 * kMiB);
  const MemoryOwner a1 = MemoryBudget::owner_of("key-a", "user-1");
  const MemoryOwner a2 = MemoryBudget::owner_of("key-a", "user-2");
  const MemoryOwner a3 = MemoryBudget::owner_of("key-a", "user-3");
  const MemoryOwner a_alone = MemoryBudget::owner_of("key-a", "");
  const MemoryOwner b1 = MemoryBudget::owner_of("key-b", "user-1");  // the same token under another key
  const MemoryOwner b2 = MemoryBudget::owner_of("key-b", "user-2");
  const MemoryOwner address{MemoryBudget::key_slot("10.0.0.1")};
  ASSERT_EQ(a1.key, a2.key);
  ASSERT_NE(a1.key, b1.key);
  ASSERT_NE(a1.user, a2.user);
  ASSERT_NE(a1.user, b1.user);
  ASSERT_NE(a1.user, a_alone.user);
  ASSERT_NE(a_alone.user, 0u);
  struct Step {
    const char* what;
    MemoryOwner owner;
    std::size_t bytes;
    MemoryRefusal expected;
  };
  const Step steps[] = {
      {"a user within its part", a1, 3 * kMiB, MemoryRefusal::none},
      {"that user past its part", a1, 2 * kMiB, MemoryRefusal::user},
      {"another user of the same key", a2, 4 * kMiB, MemoryRefusal::none},
      {"the key's work for no user, a user of its own", a_alone, 1 * kMiB, MemoryRefusal::none},
      {"a third user past the key's share", a3, 1 * kMiB, MemoryRefusal::key},
      {"the same token under another key", b1, 4 * kMiB, MemoryRefusal::none},
      {"an address, which has no users, within its share", address, 3 * kMiB, MemoryRefusal::none},
      {"another user past the total", b2, 2 * kMiB, MemoryRefusal::total},
      {"work of no key past the total", {}, 2 * kMiB, MemoryRefusal::total},
      {"work of no key within it", {}, 1 * kMiB, MemoryRefusal::none},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(budget.try_take(step.owner, HeldFor::request_body, step.bytes), step.expected);
  }
  EXPECT_EQ(budget.used(), 16 * kMiB);
  EXPECT_EQ(budget.used_by_key(a1.key), 8 * kMiB);
  EXPECT_EQ(budget.used_by_user(a1.user), 3 * kMiB);
  EXPECT_EQ(budget.used_by_user(a2.user), 4 * kMiB);
  EXPECT_EQ(budget.used_by_user(a3.user), 0u);  // a refusal counts nowhere
  EXPECT_EQ(budget.used_by_key(b1.key), 4 * kMiB);
  EXPECT_EQ(budget.used_by_user(b1.user), 4 * kMiB);
  // Room without counting: past a part or a share, unless nothing is held there yet.
  EXPECT_EQ(budget.room_for(a1, 1 * kMiB), MemoryRefusal::key);
  EXPECT_EQ(budget.room_for(b1, 1 * kMiB), MemoryRefusal::user);
  EXPECT_EQ(budget.room_for(b2, 1 * kMiB), MemoryRefusal::none);
  EXPECT_EQ(budget.room_for(b2, 5 * kMiB), MemoryRefusal::key);
  EXPECT_EQ(budget.room_for(MemoryBudget::owner_of("key-c", "user-1"), 64 * kMiB), MemoryRefusal::none);

  // Bytes that exist already are counted past the bounds, and then block new work.
  budget.take(b2, HeldFor::answer, 5 * kMiB);
  EXPECT_EQ(budget.used(), 21 * kMiB);
  EXPECT_EQ(budget.used(HeldFor::answer), 5 * kMiB);
  EXPECT_EQ(budget.used_by_user(b2.user), 5 * kMiB);
  EXPECT_EQ(budget.try_take({}, HeldFor::sql_result, 1), MemoryRefusal::total);

  budget.give_back(b2, HeldFor::answer, 5 * kMiB);
  budget.give_back(a1, HeldFor::request_body, 3 * kMiB);
  budget.give_back(a2, HeldFor::request_body, 4 * kMiB);
  budget.give_back(a_alone, HeldFor::request_body, 1 * kMiB);
  budget.give_back(b1, HeldFor::request_body, 4 * kMiB);
  budget.give_back(address, HeldFor::request_body, 3 * kMiB);
  budget.give_back({}, HeldFor::request_body, 1 * kMiB);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.used(HeldFor::request_body), 0u);
  EXPECT_EQ(budget.used_by_key(a1.key), 0u);
  EXPECT_EQ(budget.used_by_key(address.key), 0u);
  for (const MemoryOwner owner : {a1, a2, a_alone, b1, b2}) EXPECT_EQ(budget.used_by_user(owner.user), 0u);
}

TEST(MemoryBudgetTest, AReservationGrowsCountsItsOwnerAndGivesEverythingBackWhenItGoes) {
  MemoryBudget budget(4 * kMiB, 4 * kMiB, 4 * kMiB);
  const MemoryOwner address{MemoryBudget::key_slot("10.0.0.1")};
  {
    MemoryReservation other(HeldFor::answer, address, budget);
    EXPECT_EQ(other.try_grow(2 * kMiB), MemoryRefusal::none);
    MemoryReservation first(HeldFor::outside_answer, address, budget);
    EXPECT_EQ(first.try_grow(1 * kMiB), MemoryRefusal::none);
    EXPECT_EQ(first.try_grow(2 * kMiB), MemoryRefusal::total);
    EXPECT_EQ(first.bytes(), 1 * kMiB);  // a refusal counts nothing
    try {
      first.grow(2 * kMiB);
      ADD_FAILURE() << "grew past the budget";
    } catch (const WorkRefused& e) {
      EXPECT_EQ(e.reason(), StopReason::memory_full);
      EXPECT_NE(std::string(e.what()).find("VESK_MEMORY_BUDGET_MB"), std::string::npos) << e.what();
    }
    other.release();
    // Moved to whoever keeps the bytes: counted once, by the new holder.
    MemoryReservation kept = std::move(first);
    EXPECT_EQ(first.bytes(), 0u);
    EXPECT_EQ(budget.used(), 1 * kMiB);
    kept.grow_to(3 * kMiB);
    EXPECT_EQ(budget.used(HeldFor::outside_answer), 3 * kMiB);
    EXPECT_EQ(budget.used_by_key(address.key), 3 * kMiB);
    // Moved to a verified key's user: counted there, and no longer here.
    const MemoryOwner verified = MemoryBudget::owner_of("verified", "a user");
    kept.move_to(verified);
    EXPECT_EQ(budget.used_by_key(address.key), 0u);
    EXPECT_EQ(budget.used_by_key(verified.key), 3 * kMiB);
    EXPECT_EQ(budget.used_by_user(verified.user), 3 * kMiB);
    EXPECT_EQ(budget.used(), 3 * kMiB);
  }
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.used_by_key(address.key), 0u);
  EXPECT_EQ(budget.used_by_user(MemoryBudget::owner_of("verified", "a user").user), 0u);
}

// What one reservation alone asks past a bound can never be granted, however
// long the caller waits: it never fits, naming the setting. What others hold
// may go: the budget is full for now.
TEST(MemoryBudgetTest, WhatCanNeverFitIsRefusedAsTooLargeNotAsBusy) {
  MemoryBudget budget(8 * kMiB, 4 * kMiB, 2 * kMiB);
  const MemoryOwner address{MemoryBudget::key_slot("10.0.0.1")};
  const MemoryOwner user = MemoryBudget::owner_of("client", "a user");
  MemoryReservation holder(HeldFor::request_body, {MemoryBudget::key_slot("holder")}, budget);
  ASSERT_EQ(holder.try_grow(3 * kMiB), MemoryRefusal::none);
  struct Case {
    const char* what;
    MemoryOwner owner;
    std::size_t held_first;
    std::size_t then;
    MemoryRefusal expected;
    StopReason reason;
    const char* says;
  };
  const Case cases[] = {
      {"past the key's share at once", address, 0, 4 * kMiB + 1, MemoryRefusal::larger_than_key_share, StopReason::memory_never_fits,
       "one client key may hold (VESK_MEMORY_KEY_SHARE_PERCENT"},
      {"past the key's share as it grows", address, 3 * kMiB, 2 * kMiB, MemoryRefusal::larger_than_key_share, StopReason::memory_never_fits,
       "one client key may hold (VESK_MEMORY_KEY_SHARE_PERCENT"},
      {"past the user's part at once", user, 0, 2 * kMiB + 1, MemoryRefusal::larger_than_user_part, StopReason::memory_never_fits,
       "one user of a client key may hold (VESK_MEMORY_KEY_SHARE_PERCENT"},
      {"past the user's part as it grows", user, 1 * kMiB, 2 * kMiB, MemoryRefusal::larger_than_user_part, StopReason::memory_never_fits,
       "one user of a client key may hold (VESK_MEMORY_KEY_SHARE_PERCENT"},
      {"work of no key past the budget", {}, 0, 9 * kMiB, MemoryRefusal::larger_than_budget, StopReason::memory_never_fits,
       "VESK_MEMORY_BUDGET_MB"},
      {"within every bound but others hold the rest", {}, 0, 6 * kMiB, MemoryRefusal::total, StopReason::memory_full,
       "VESK_MEMORY_BUDGET_MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReservation reservation(HeldFor::parsed_value, c.owner, budget);
    ASSERT_EQ(reservation.try_grow(c.held_first), MemoryRefusal::none);
    EXPECT_EQ(reservation.try_grow(c.then), c.expected);
    EXPECT_EQ(reservation.bytes(), c.held_first);
    try {
      reservation.grow(c.then);
      ADD_FAILURE() << "grew";
    } catch (const WorkRefused& e) {
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  holder.release();
  EXPECT_EQ(budget.used(), 0u);

  // A user past its part while its key has room: busy, like a key past its share.
  MemoryReservation filling(HeldFor::answer, user, budget);
  ASSERT_EQ(filling.try_grow(2 * kMiB), MemoryRefusal::none);
  MemoryReservation more(HeldFor::answer, user, budget);
  try {
    more.grow(1);
    ADD_FAILURE() << "grew past the user's part";
  } catch (const WorkRefused& e) {
    EXPECT_EQ(e.reason(), StopReason::memory_full);
    EXPECT_NE(std::string(e.what()).find("This user of the client key"), std::string::npos) << e.what();
  }
  MemoryReservation same_key(HeldFor::answer, MemoryBudget::owner_of("client", "another user"), budget);
  EXPECT_EQ(same_key.try_grow(2 * kMiB), MemoryRefusal::none);
}

TEST(MemoryBudgetTest, TheKeyAndUserFollowTheWorkIntoItsFanOut) {
  constexpr std::size_t kItems = 4;
  Executor executor(kItems);
  const MemoryOwner owner = MemoryBudget::owner_of("fan-out key", "fan-out user");
  std::vector<MemoryOwner> seen(kItems);
  std::atomic<std::size_t> started{0};
  executor
      .submit([&] {
        const MemoryOwnerScope scope(owner);
        fan_out_indexes(executor, kItems, [&](std::size_t i) {
          // Every item holds its carrier until all have started, so each
          // runs on a helper of its own rather than after the others.
          ++started;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (started < kItems && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
          seen[i] = current_memory_owner();
        });
      })
      .get();
  EXPECT_EQ(started.load(), kItems);
  for (const MemoryOwner item : seen) EXPECT_EQ(item, owner);
  EXPECT_EQ(current_memory_owner(), MemoryOwner{});
}

TEST(MemoryBudgetTest, SettingsAreReadWithTheMachineAsDefault) {
  const auto defaults = MemoryBudgetSettings::from_config(ConfigService({}, false));
  EXPECT_EQ(defaults.total_bytes / kMiB, MemoryBudgetSettings::machine_default_bytes() / kMiB);
  EXPECT_LE(defaults.total_bytes, 2048 * kMiB);
  EXPECT_EQ(defaults.per_key_bytes(), defaults.total_bytes / 2);
  EXPECT_EQ(defaults.per_user_bytes(), defaults.total_bytes / 4);

  // A quarter of the machine or of its control group, whichever is less, and never past 2 GiB.
  constexpr std::size_t kGiB = 1024 * kMiB;
  struct Machine {
    std::size_t memory, group, expected;
  };
  const Machine machines[] = {
      {23 * kGiB / 2, 0, 2 * kGiB}, {4 * kGiB, 0, 1 * kGiB},         {64 * kGiB, 2 * kGiB, kGiB / 2},
      {1 * kGiB, 8 * kGiB, kGiB / 4}, {0, 0, 2 * kGiB},              {128 * kMiB, 0, 64 * kMiB},
  };
  for (const auto& m : machines) {
    EXPECT_EQ(MemoryBudgetSettings::default_bytes(m.memory, m.group), m.expected) << m.memory << " " << m.group;
  }

  const auto set = MemoryBudgetSettings::from_config(
      ConfigService({{"VESK_MEMORY_BUDGET_MB", "64"}, {"VESK_MEMORY_KEY_SHARE_PERCENT", "25"}}, false));
  EXPECT_EQ(set.total_bytes, 64 * kMiB);
  EXPECT_EQ(set.per_key_bytes(), 16 * kMiB);
  EXPECT_EQ(set.per_user_bytes(), 4 * kMiB);

  const std::map<std::string, std::string> bad[] = {
      {{"VESK_MEMORY_BUDGET_MB", "0"}},
      {{"VESK_MEMORY_BUDGET_MB", "lots"}},
      {{"VESK_MEMORY_KEY_SHARE_PERCENT", "101"}},
      {{"VESK_MEMORY_KEY_SHARE_PERCENT", "0"}},
  };
  for (const auto& values : bad) {
    SCOPED_TRACE(values.begin()->first + "=" + values.begin()->second);
    try {
      (void)MemoryBudgetSettings::from_config(ConfigService(values, false));
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(values.begin()->first), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace vesk::host::runtime
