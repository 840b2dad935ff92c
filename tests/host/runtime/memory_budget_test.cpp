#include "host/runtime/memory_budget.hpp"

#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/runtime/counted_memory_resource.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fan_out.hpp"

#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <string>
#include <vector>

namespace vesk::host::runtime {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20U;

TEST(MemoryBudgetTest, TakesWithinTheTotalAndEachKeysShareAndGivesBack) {
  MemoryBudget budget(10 * kMiB, 6 * kMiB);
  const std::size_t a = MemoryBudget::key_slot("key-a");
  const std::size_t b = MemoryBudget::key_slot("key-b");
  ASSERT_NE(a, b);
  struct Step {
    const char* what;
    std::size_t key;
    std::size_t bytes;
    MemoryRefusal expected;
  };
  const Step steps[] = {
      {"a within its share", a, 5 * kMiB, MemoryRefusal::none},
      {"a past its share", a, 2 * kMiB, MemoryRefusal::key},
      {"b while a holds", b, 4 * kMiB, MemoryRefusal::none},
      {"b past the total", b, 2 * kMiB, MemoryRefusal::total},
      {"work of no key past the total", 0, 2 * kMiB, MemoryRefusal::total},
      {"work of no key within it", 0, 1 * kMiB, MemoryRefusal::none},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(budget.try_take(step.key, HeldFor::request_body, step.bytes), step.expected);
  }
  EXPECT_EQ(budget.used(), 10 * kMiB);
  EXPECT_EQ(budget.used_by_key(a), 5 * kMiB);
  EXPECT_EQ(budget.used_by_key(b), 4 * kMiB);

  // Bytes that exist already are counted past the bound, and then block new work.
  budget.take(a, HeldFor::answer, 3 * kMiB);
  EXPECT_EQ(budget.used(), 13 * kMiB);
  EXPECT_EQ(budget.used(HeldFor::answer), 3 * kMiB);
  EXPECT_EQ(budget.try_take(b, HeldFor::sql_result, 1), MemoryRefusal::total);

  budget.give_back(a, HeldFor::answer, 3 * kMiB);
  budget.give_back(a, HeldFor::request_body, 5 * kMiB);
  budget.give_back(b, HeldFor::request_body, 4 * kMiB);
  budget.give_back(0, HeldFor::request_body, 1 * kMiB);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.used(HeldFor::request_body), 0u);
  EXPECT_EQ(budget.used_by_key(a), 0u);
}

TEST(MemoryBudgetTest, AReservationGrowsCountsItsKeyAndGivesEverythingBackWhenItGoes) {
  MemoryBudget budget(4 * kMiB, 4 * kMiB);
  const std::size_t key = MemoryBudget::key_slot("client");
  {
    MemoryReservation other(HeldFor::answer, key, budget);
    EXPECT_EQ(other.try_grow(2 * kMiB), MemoryRefusal::none);
    MemoryReservation first(HeldFor::outside_answer, key, budget);
    EXPECT_EQ(first.try_grow(1 * kMiB), MemoryRefusal::none);
    EXPECT_EQ(first.try_grow(2 * kMiB), MemoryRefusal::total);
    EXPECT_EQ(first.bytes(), 1 * kMiB);  // a refusal counts nothing
    try {
      first.grow(2 * kMiB);
      ADD_FAILURE() << "grew past the budget";
    } catch (const BusyException& e) {
      EXPECT_EQ(e.status_code(), 503);
      EXPECT_NE(std::string(e.what()).find("VESK_MEMORY_BUDGET_MB"), std::string::npos) << e.what();
    }
    other.release();
    // Moved to whoever keeps the bytes: counted once, by the new holder.
    MemoryReservation kept = std::move(first);
    EXPECT_EQ(first.bytes(), 0u);
    EXPECT_EQ(budget.used(), 1 * kMiB);
    kept.grow_to(3 * kMiB);
    EXPECT_EQ(budget.used(HeldFor::outside_answer), 3 * kMiB);
    EXPECT_EQ(budget.used_by_key(key), 3 * kMiB);
    // Moved to another key's share: counted there, and no longer here.
    const std::size_t verified = MemoryBudget::key_slot("verified");
    kept.move_to_key(verified);
    EXPECT_EQ(budget.used_by_key(key), 0u);
    EXPECT_EQ(budget.used_by_key(verified), 3 * kMiB);
    EXPECT_EQ(budget.used(), 3 * kMiB);
  }
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.used_by_key(key), 0u);
}

// What one reservation alone asks past a bound can never be granted, however
// long the caller waits: 413, naming the setting. What others hold may go: 503.
TEST(MemoryBudgetTest, WhatCanNeverFitIsRefusedAsTooLargeNotAsBusy) {
  MemoryBudget budget(8 * kMiB, 4 * kMiB);
  const std::size_t key = MemoryBudget::key_slot("client");
  MemoryReservation holder(HeldFor::request_body, MemoryBudget::key_slot("holder"), budget);
  ASSERT_EQ(holder.try_grow(3 * kMiB), MemoryRefusal::none);
  struct Case {
    const char* what;
    std::size_t key;
    std::size_t held_first;
    std::size_t then;
    MemoryRefusal expected;
    int status;
    const char* setting;
  };
  const Case cases[] = {
      {"past the key's share at once", key, 0, 4 * kMiB + 1, MemoryRefusal::larger_than_key_share, 413,
       "VESK_MEMORY_KEY_SHARE_PERCENT"},
      {"past the key's share as it grows", key, 3 * kMiB, 2 * kMiB, MemoryRefusal::larger_than_key_share, 413,
       "VESK_MEMORY_KEY_SHARE_PERCENT"},
      {"work of no key past the budget", 0, 0, 9 * kMiB, MemoryRefusal::larger_than_budget, 413,
       "VESK_MEMORY_BUDGET_MB"},
      {"within every bound but others hold the rest", 0, 0, 6 * kMiB, MemoryRefusal::total, 503,
       "VESK_MEMORY_BUDGET_MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryReservation reservation(HeldFor::parsed_value, c.key, budget);
    ASSERT_EQ(reservation.try_grow(c.held_first), MemoryRefusal::none);
    EXPECT_EQ(reservation.try_grow(c.then), c.expected);
    EXPECT_EQ(reservation.bytes(), c.held_first);
    try {
      reservation.grow(c.then);
      ADD_FAILURE() << "grew";
    } catch (const VeskException& e) {
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_NE(std::string(e.what()).find(c.setting), std::string::npos) << e.what();
    }
  }
  holder.release();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudgetTest, AnArenaOnTheCountedResourceHoldsOnlyWhatTheBudgetGrants) {
  MemoryBudget& budget = memory_budget();
  const std::size_t before = budget.used(HeldFor::parsed_value);
  const std::size_t total = budget.total_bytes();
  const std::size_t per_key = budget.per_key_bytes();
  struct Restore {
    MemoryBudget& budget;
    std::size_t total, per_key;
    ~Restore() { budget.set_limits(total, per_key); }
  } restore{budget, total, per_key};
  budget.set_limits(before + 2 * kMiB, before + 2 * kMiB);

  std::string small = "[";
  for (int i = 0; i < 1000; ++i) small += "\"a somewhat longer string value\",";
  small += "0]";
  {
    CountedMemoryResource counted(HeldFor::parsed_value);
    boost::json::monotonic_resource arena(1024, &counted);
    const json::Value value = json::parse(small, &arena);
    EXPECT_GT(counted.bytes(), small.size());
    EXPECT_EQ(counted.refusal(), MemoryRefusal::none);
    EXPECT_EQ(budget.used(HeldFor::parsed_value), before + counted.bytes());
  }
  EXPECT_EQ(budget.used(HeldFor::parsed_value), before);

  std::string large = "[";
  for (int i = 0; i < 100'000; ++i) large += "\"a somewhat longer string value\",";
  large += "0]";
  {
    CountedMemoryResource counted(HeldFor::parsed_value);
    boost::json::monotonic_resource arena(1024, &counted);
    const json::Value value = json::parse(large, &arena);
    // Counted in full, past the budget by this one value, which is refused.
    EXPECT_GT(budget.used(HeldFor::parsed_value), before + 2 * kMiB);
    // The one value asks for more than the budget: it never can fit.
    EXPECT_EQ(counted.refusal(), MemoryRefusal::larger_than_budget);
    try {
      counted.throw_if_refused();
      ADD_FAILURE() << "not refused";
    } catch (const VeskException& e) {
      EXPECT_EQ(e.status_code(), 413);
    }
  }
  EXPECT_EQ(budget.used(HeldFor::parsed_value), before);
}

TEST(MemoryBudgetTest, TheKeyFollowsTheWorkIntoItsFanOut) {
  constexpr std::size_t kItems = 4;
  Executor executor(kItems);
  const std::size_t key = MemoryBudget::key_slot("fan-out key");
  std::vector<std::size_t> seen(kItems, 0);
  std::atomic<std::size_t> started{0};
  executor
      .submit([&] {
        const MemoryKeyScope scope(key);
        fan_out_indexes(executor, kItems, [&](std::size_t i) {
          // Every item holds its carrier until all have started, so each
          // runs on a helper of its own rather than after the others.
          ++started;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (started < kItems && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
          seen[i] = current_memory_key();
        });
      })
      .get();
  EXPECT_EQ(started.load(), kItems);
  for (const std::size_t item : seen) EXPECT_EQ(item, key);
  EXPECT_EQ(current_memory_key(), 0u);
}

TEST(MemoryBudgetTest, SettingsAreReadWithTheMachineAsDefault) {
  const auto defaults = MemoryBudgetSettings::from_config(ConfigService({}, false));
  EXPECT_EQ(defaults.total_bytes / kMiB, MemoryBudgetSettings::machine_default_bytes() / kMiB);
  EXPECT_LE(defaults.total_bytes, 2048 * kMiB);
  EXPECT_EQ(defaults.per_key_bytes(), defaults.total_bytes / 2);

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
