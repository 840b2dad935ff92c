#include "fakes/hang_guard.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/counted_text.hpp"
#include "host/runtime/descriptor_count.hpp"
#include "fakes/comes_true.hpp"
#include "host/config_service.hpp"
#include "host/errors.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fan_out.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/load_shedding.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vesk::host::runtime {
namespace {

using vesk::testing::comes_true;

constexpr std::size_t kMiB = std::size_t{1} << 20U;

// One row of a table of asks: who asks for how many bytes, and the refusal
// it meets.
struct Ask {
  const char* what;
  MemoryOwner owner;
  std::size_t bytes;
  PermitRefusal expected;
};

// While others wait, one key's users share its share: one user filling its
// part is refused while the key's other users, and other keys, are still
// served.
TEST(MemoryBudgetTest, WhileOthersWaitTheTotalEachKeysShareAndEachUsersPartBindAndAllIsGivenBack) {
  MemoryBudget budget(16 * kMiB, 8 * kMiB, 4 * kMiB);
  const MemoryOwner a1 = MemoryBudget::owner_of("key-a", "user-1");
  const MemoryOwner a2 = MemoryBudget::owner_of("key-a", "user-2");
  const MemoryOwner a3 = MemoryBudget::owner_of("key-a", "user-3");
  const MemoryOwner a_alone = MemoryBudget::owner_of("key-a", "");
  const MemoryOwner b1 = MemoryBudget::owner_of("key-b", "user-1");  // the same user id under another key
  const MemoryOwner b2 = MemoryBudget::owner_of("key-b", "user-2");
  const MemoryOwner address = MemoryBudget::address_owner("10.0.0.1");
  ASSERT_EQ(a1.key, a2.key);
  ASSERT_NE(a1.key, b1.key);
  ASSERT_NE(a1.user, a2.user);
  ASSERT_NE(a1.user, b1.user);
  ASSERT_EQ(a_alone.key, a1.key);
  ASSERT_EQ(a_alone.user, 0u);  // no verified user: the key's share alone
  ASSERT_TRUE(MemoryBudget::is_unverified(address));
  ASSERT_FALSE(MemoryBudget::is_unverified(a1));
  // Another user of each key, and a key nobody holds, wait.
  std::vector<MemoryBudget::Waiting> waiting;
  for (const MemoryOwner waiter : {MemoryBudget::owner_of("key-a", "user-w"), MemoryBudget::owner_of("key-b", "user-w"),
                                   MemoryBudget::owner_of("key-w", "")}) {
    waiting.push_back(budget.wait_for_room(waiter));
  }
  const Ask steps[] = {
      {"a user within its part", a1, 3 * kMiB, PermitRefusal::none},
      {"that user past its part", a1, 2 * kMiB, PermitRefusal::user},
      {"another user of the same key", a2, 4 * kMiB, PermitRefusal::none},
      {"the key's work for no verified user, within the key's share", a_alone, 1 * kMiB, PermitRefusal::none},
      {"a third user past the key's share", a3, 1 * kMiB, PermitRefusal::key},
      {"the same user id under another key", b1, 4 * kMiB, PermitRefusal::none},
      {"an address, which has no users, within its share", address, 3 * kMiB, PermitRefusal::none},
      {"another user past the total", b2, 2 * kMiB, PermitRefusal::total},
      {"work of no key past the total", {}, 2 * kMiB, PermitRefusal::total},
      {"work of no key within it", {}, 1 * kMiB, PermitRefusal::none},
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
  EXPECT_EQ(budget.used_unverified(), 3 * kMiB);
  // The budget is full: a key holding its share is not admitted; one within
  // it is, from the reserve, while the reserve has room.
  EXPECT_EQ(budget.admit(a1), PermitRefusal::total);
  EXPECT_EQ(budget.admit(MemoryBudget::owner_of("key-c", "user-1")), PermitRefusal::none);
  budget.give_back({}, HeldFor::request_body, 1 * kMiB);
  // Room without counting: past a part or a share, unless nothing is held there yet.
  EXPECT_EQ(budget.room_for(a1, 1 * kMiB), PermitRefusal::key);
  EXPECT_EQ(budget.room_for(b1, 1 * kMiB), PermitRefusal::user);
  EXPECT_EQ(budget.room_for(b2, 1 * kMiB), PermitRefusal::none);
  EXPECT_EQ(budget.room_for(b2, 5 * kMiB), PermitRefusal::key);
  EXPECT_EQ(budget.room_for(MemoryBudget::owner_of("key-c", "user-1"), 64 * kMiB), PermitRefusal::none);

  // Bytes that exist already are counted past the bounds, and then block new work.
  budget.take(b2, HeldFor::answer, 5 * kMiB);
  EXPECT_EQ(budget.used(), 20 * kMiB);
  EXPECT_EQ(budget.used(HeldFor::answer), 5 * kMiB);
  EXPECT_EQ(budget.used_by_user(b2.user), 5 * kMiB);
  EXPECT_EQ(budget.try_take({}, HeldFor::sql_result, 1), PermitRefusal::total);

  budget.give_back(b2, HeldFor::answer, 5 * kMiB);
  budget.give_back(a1, HeldFor::request_body, 3 * kMiB);
  budget.give_back(a2, HeldFor::request_body, 4 * kMiB);
  budget.give_back(a_alone, HeldFor::request_body, 1 * kMiB);
  budget.give_back(b1, HeldFor::request_body, 4 * kMiB);
  budget.give_back(address, HeldFor::request_body, 3 * kMiB);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.used(HeldFor::request_body), 0u);
  EXPECT_EQ(budget.used_unverified(), 0u);
  EXPECT_EQ(budget.used_by_key(a1.key), 0u);
  EXPECT_EQ(budget.used_by_key(address.key), 0u);
  for (const MemoryOwner owner : {a1, a2, b1, b2}) EXPECT_EQ(budget.used_by_user(owner.user), 0u);
}

// A share is a claim, not a cap: a key alone uses what nobody else asks
// for, and while another key waits for room, the first is refused in its
// turn until it is back within its share; a refusal answered at once waits
// for nothing and makes nothing bind, and the moment the other stops
// waiting the share binds no more. Users within one key likewise; the
// budget itself always binds.
TEST(MemoryBudgetTest, AKeyOrUserAloneMayUseTheWholeBudgetAndGivesWayWhileAnotherWaits) {
  enum class Do { take, admit, give_back, waits, stops_waiting };
  struct Step {
    const char* what;
    Do what_to_do;
    MemoryOwner owner;
    std::size_t bytes;
    PermitRefusal expected;
  };
  const MemoryOwner a1 = MemoryBudget::owner_of("key-a", "user-1");
  const MemoryOwner a2 = MemoryBudget::owner_of("key-a", "user-2");
  const MemoryOwner a_unverified = MemoryBudget::owner_of("key-a", "");
  const MemoryOwner b = MemoryBudget::owner_of("key-b", "");
  struct Run {
    const char* what;
    std::vector<Step> steps;
  };
  const Run runs[] = {
      {"keys",
       {
           {"one key alone past its share and its user's part", Do::take, a1, 12 * kMiB, PermitRefusal::none},
           {"another key is served from what is left", Do::take, b, 2 * kMiB, PermitRefusal::none},
           {"the first key alone is still admitted", Do::admit, a1, 0, PermitRefusal::none},
           {"past the budget, the other key is refused at once", Do::take, b, 4 * kMiB, PermitRefusal::total},
           {"which waited for nothing: the first key is still admitted", Do::admit, a1, 0, PermitRefusal::none},
           {"the other key waits for room", Do::waits, b, 0, PermitRefusal::none},
           {"so the first key's next admission is refused", Do::admit, a1, 0, PermitRefusal::key},
           {"and so is its next reservation", Do::take, a1, 1 * kMiB, PermitRefusal::key},
           {"back within its share", Do::give_back, a1, 5 * kMiB, PermitRefusal::none},
           {"it is admitted", Do::admit, a1, 0, PermitRefusal::none},
           {"and takes up to its share", Do::take, a1, 1 * kMiB, PermitRefusal::none},
           {"at its share exactly it is still admitted", Do::admit, a1, 0, PermitRefusal::none},
           {"but takes no further", Do::take, a1, 1 * kMiB, PermitRefusal::key},
           {"the waiting key is served", Do::take, b, 4 * kMiB, PermitRefusal::none},
           {"the first key past its share again", Do::take, a1, 1, PermitRefusal::key},
           {"the moment nobody waits", Do::stops_waiting, b, 0, PermitRefusal::none},
           {"the first key takes what is left again", Do::take, a1, 2 * kMiB, PermitRefusal::none},
           {"the budget binds whoever asks", Do::take, a1, 1, PermitRefusal::total},
       }},
      {"users of one key",
       {
           {"one user alone past its part and its key's share", Do::take, a1, 12 * kMiB, PermitRefusal::none},
           {"another user is refused at once", Do::take, a2, 8 * kMiB, PermitRefusal::total},
           {"which makes no part bind", Do::admit, a1, 0, PermitRefusal::none},
           {"the other user waits for room", Do::waits, a2, 0, PermitRefusal::none},
           {"the first user's next admission is refused", Do::admit, a1, 0, PermitRefusal::user},
           {"another key is not held back by the key's users", Do::take, b, 2 * kMiB, PermitRefusal::none},
           {"the key's work for no verified user is no user's part", Do::take, a_unverified, 1 * kMiB,
            PermitRefusal::none},
           {"the waiting user is served what is left", Do::take, a2, 1 * kMiB, PermitRefusal::none},
           {"the first user back within its part", Do::give_back, a1, 9 * kMiB, PermitRefusal::none},
           {"is admitted", Do::admit, a1, 0, PermitRefusal::none},
           {"past its part while the other waits", Do::take, a1, 2 * kMiB, PermitRefusal::user},
           {"the other user stops waiting", Do::stops_waiting, a2, 0, PermitRefusal::none},
           {"the first takes past its part again", Do::take, a1, 2 * kMiB, PermitRefusal::none},
       }},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    MemoryBudget budget(16 * kMiB, 8 * kMiB, 4 * kMiB);
    std::map<std::pair<std::size_t, std::size_t>, std::size_t> held;
    std::map<std::pair<std::size_t, std::size_t>, MemoryBudget::Waiting> waiting;
    for (const auto& step : run.steps) {
      SCOPED_TRACE(step.what);
      switch (step.what_to_do) {
        case Do::take: {
          const PermitRefusal refusal = budget.try_take(step.owner, HeldFor::request_body, step.bytes);
          EXPECT_EQ(refusal, step.expected);
          if (refusal == PermitRefusal::none) held[{step.owner.key, step.owner.user}] += step.bytes;
          break;
        }
        case Do::admit:
          EXPECT_EQ(budget.admit(step.owner), step.expected);
          break;
        case Do::give_back:
          budget.give_back(step.owner, HeldFor::request_body, step.bytes);
          held[{step.owner.key, step.owner.user}] -= step.bytes;
          break;
        case Do::waits:
          waiting[{step.owner.key, step.owner.user}] = budget.wait_for_room(step.owner);
          break;
        case Do::stops_waiting:
          waiting.erase({step.owner.key, step.owner.user});
          break;
      }
    }
    for (const auto& [owner, bytes] : held) budget.give_back({owner.first, owner.second}, HeldFor::request_body, bytes);
    EXPECT_EQ(budget.used(), 0u);
  }
}

// Callers no check verified share a pool of their own, which always binds,
// split by address the way the budget is split by key: however many of them
// come, verified keys keep the rest of the budget.
TEST(MemoryBudgetTest, UnverifiedCallersShareAPoolSplitByAddressThatNeverStarvesVerifiedKeys) {
  MemoryBudget budget(16 * kMiB, 8 * kMiB, 4 * kMiB, 4 * kMiB);
  ASSERT_EQ(budget.per_address_bytes(), 2 * kMiB);  // to the pool what a key's share is to the budget
  const MemoryOwner first = MemoryBudget::address_owner("192.0.2.1");
  const MemoryOwner second = MemoryBudget::address_owner("192.0.2.2");
  const MemoryOwner key = MemoryBudget::owner_of("verified", "");
  enum class Do { take, admit, waits };
  struct Step {
    const char* what;
    Do what_to_do;
    MemoryOwner owner;
    std::size_t bytes;
    PermitRefusal expected;
  };
  const Step steps[] = {
      {"one address alone fills the pool", Do::take, first, 4 * kMiB, PermitRefusal::none},
      {"the pool binds another address", Do::take, second, 1 * kMiB, PermitRefusal::unverified},
      {"which waits for room in it", Do::waits, second, 0, PermitRefusal::none},
      {"the first is not admitted past its part", Do::admit, first, 0, PermitRefusal::unverified},
      {"a verified key takes the rest of the budget", Do::take, key, 12 * kMiB, PermitRefusal::none},
      {"and is not held back by the addresses waiting", Do::admit, key, 0, PermitRefusal::total},
  };
  MemoryBudget::Waiting waiting;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    switch (step.what_to_do) {
      case Do::take:
        EXPECT_EQ(budget.try_take(step.owner, HeldFor::request_body, step.bytes), step.expected);
        break;
      case Do::admit:
        EXPECT_EQ(budget.admit(step.owner), step.expected);
        break;
      case Do::waits:
        waiting = budget.wait_for_room(step.owner);
        break;
    }
  }
  // The unverified never made a verified key's share bind: it took past its
  // share, refused only by the budget, full now.
  EXPECT_EQ(budget.used_by_key(key.key), 12 * kMiB);
  budget.give_back(key, HeldFor::request_body, 4 * kMiB);
  EXPECT_EQ(budget.admit(key), PermitRefusal::none);
  budget.give_back(first, HeldFor::request_body, 3 * kMiB);
  EXPECT_EQ(budget.try_take(first, HeldFor::request_body, 2 * kMiB), PermitRefusal::unverified);  // past its part
  EXPECT_EQ(budget.try_take(second, HeldFor::request_body, 2 * kMiB), PermitRefusal::none);
  EXPECT_EQ(budget.used_unverified(), 3 * kMiB);
  // More than the whole pool never fits a caller without a key.
  Permit too_large(HeldFor::request_body, second, budget);
  EXPECT_EQ(too_large.try_grow(5 * kMiB), PermitRefusal::larger_than_unverified_pool);
  EXPECT_EQ(stop_reason_of(PermitRefusal::larger_than_unverified_pool), StopReason::memory_never_fits);
  EXPECT_NE(permit_refusal_text(PermitRefusal::unverified).find("VESK_MEMORY_UNVERIFIED_PERCENT"), std::string::npos);
  budget.give_back(first, HeldFor::request_body, 1 * kMiB);
  budget.give_back(second, HeldFor::request_body, 2 * kMiB);
  budget.give_back(key, HeldFor::request_body, 8 * kMiB);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.used_unverified(), 0u);
}

// Work that holds next to nothing, of a key within its share, is served
// from a small reserve past the total while another key's bytes fill the
// total; anything larger, a key past its share, and anyone once the reserve
// is full, are refused at the total.
TEST(MemoryBudgetTest, NextToNothingOfAKeyWithinItsShareIsServedFromTheReserveWhileTheTotalIsFull) {
  MemoryBudget budget(16 * kMiB, 8 * kMiB, 4 * kMiB);
  const MemoryOwner hog = MemoryBudget::owner_of("hog", "");
  const MemoryOwner light = MemoryBudget::owner_of("light", "a user");
  const MemoryOwner address = MemoryBudget::address_owner("10.0.0.1");
  budget.take(hog, HeldFor::request_body, 16 * kMiB);
  const Ask cases[] = {
      {"a small body of a key within its share", light, 10 * 1024, PermitRefusal::none},
      {"an address within its part of the pool", address, 10 * 1024, PermitRefusal::none},
      {"more than next to nothing", light, MemoryBudget::kNextToNothing + 1, PermitRefusal::total},
      {"the key that fills the total", hog, 1024, PermitRefusal::total},
  };
  std::vector<Permit> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    held.emplace_back(HeldFor::request_body, c.owner, budget);
    EXPECT_EQ(held.back().try_grow(c.bytes), c.expected);
  }
  EXPECT_EQ(budget.admit(light), PermitRefusal::none);
  EXPECT_EQ(budget.admit(hog), PermitRefusal::total);
  // The reserve is bounded too: small permits fill it, and then nobody is let in.
  while (budget.used() + MemoryBudget::kNextToNothing <= budget.total_bytes() + budget.reserve_bytes()) {
    held.emplace_back(HeldFor::request_body, light, budget);
    ASSERT_EQ(held.back().try_grow(MemoryBudget::kNextToNothing), PermitRefusal::none);
  }
  held.emplace_back(HeldFor::request_body, light, budget);
  EXPECT_EQ(held.back().try_grow(MemoryBudget::kNextToNothing), PermitRefusal::total);
  EXPECT_LE(budget.used(), budget.total_bytes() + budget.reserve_bytes());
  budget.take(light, HeldFor::answer, budget.reserve_bytes());
  EXPECT_EQ(budget.admit(MemoryBudget::owner_of("third", "")), PermitRefusal::total);
  budget.give_back(light, HeldFor::answer, budget.reserve_bytes());
  held.clear();
  budget.give_back(hog, HeldFor::request_body, 16 * kMiB);
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MemoryBudgetTest, AReservationGrowsCountsItsOwnerAndGivesEverythingBackWhenItGoes) {
  MemoryBudget budget(4 * kMiB, 4 * kMiB, 4 * kMiB);
  const MemoryOwner address = MemoryBudget::address_owner("10.0.0.1");
  {
    Permit other(HeldFor::answer, address, budget);
    EXPECT_EQ(other.try_grow(2 * kMiB), PermitRefusal::none);
    Permit first(HeldFor::outside_answer, address, budget);
    EXPECT_EQ(first.try_grow(1 * kMiB), PermitRefusal::none);
    EXPECT_EQ(first.try_grow(2 * kMiB), PermitRefusal::total);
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
    Permit kept = std::move(first);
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

// An answer written by admitted work past the budget: its room is counted as
// it grows, never refused, so the budget sees it and refuses new work beside
// it; the count goes with the text to whoever holds it next, and back once
// that one lets it go.
TEST(MemoryBudgetTest, AnAnswerWrittenPastTheBudgetIsCountedAsItGrowsAndNeverRefused) {
  MemoryBudget budget(kMiB / 4, kMiB / 4, kMiB / 4);
  const MemoryOwner key = MemoryBudget::owner_of("key", "");
  const std::string piece(10 * 1024, 'x');
  std::string expected;
  Permit kept;
  {
    CountedText text(256, key, budget);
    EXPECT_EQ(budget.used(HeldFor::answer), 257u);
    while (text.size() < kMiB) {
      text.append(piece);
      expected += piece;
      // All its room, at every size: nothing it holds goes uncounted.
      ASSERT_EQ(budget.used(HeldFor::answer), text.room().bytes());
      ASSERT_GT(text.room().bytes(), text.size());
    }
    EXPECT_GT(budget.used(), budget.total_bytes());
    EXPECT_EQ(budget.admit(MemoryBudget::owner_of("other key", "")), PermitRefusal::total);
    CountedText::Taken taken = std::move(text).take();
    EXPECT_EQ(taken.text, expected);
    EXPECT_EQ(taken.room.bytes(), taken.text.capacity() + 1);
    kept = std::move(taken.room);
  }
  EXPECT_EQ(budget.used_by_key(key.key), kept.bytes());
  kept.release();
  EXPECT_EQ(budget.used(), 0u);
}

// What one reservation alone asks past the budget can never be granted,
// however long the caller waits: it never fits, naming the setting. Past a
// share while others wait, it may fit once they are served: busy.
TEST(MemoryBudgetTest, WhatCanNeverFitIsRefusedAsTooLargeWhatMayFitLaterAsBusy) {
  MemoryBudget budget(8 * kMiB, 4 * kMiB, 2 * kMiB);
  const MemoryOwner address = MemoryBudget::address_owner("10.0.0.1");
  const MemoryOwner user = MemoryBudget::owner_of("client", "a user");
  Permit holder(HeldFor::request_body, MemoryBudget::owner_of("holder", ""), budget);
  ASSERT_EQ(holder.try_grow(3 * kMiB), PermitRefusal::none);
  struct Case {
    const char* what;
    MemoryOwner owner;
    bool others_wait;
    std::size_t held_first;
    std::size_t then;
    PermitRefusal expected;
    StopReason reason;
    const char* says;
  };
  const Case cases[] = {
      {"past the key's share alone: granted", user, false, 0, 4 * kMiB + 1, PermitRefusal::none, StopReason::none, ""},
      {"past the key's share while others wait", address, true, 0, 4 * kMiB + 1, PermitRefusal::unverified,
       StopReason::memory_full, "VESK_MEMORY_UNVERIFIED_PERCENT"},
      {"past the user's part while the key's others wait", user, true, 1 * kMiB, 2 * kMiB, PermitRefusal::user,
       StopReason::memory_full, "This user of the client key"},
      {"work of no key past the budget", {}, false, 0, 9 * kMiB, PermitRefusal::larger_than_budget,
       StopReason::memory_never_fits, "VESK_MEMORY_BUDGET_MB"},
      {"within every bound but others hold the rest", {}, false, 0, 6 * kMiB, PermitRefusal::total,
       StopReason::memory_full, "VESK_MEMORY_BUDGET_MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Others wait: another key, and another user of the key.
    std::vector<MemoryBudget::Waiting> waiting;
    if (c.others_wait) {
      waiting.push_back(budget.wait_for_room(MemoryBudget::owner_of("another", "")));
      waiting.push_back(budget.wait_for_room(MemoryBudget::owner_of("client", "another user")));
    }
    Permit reservation(HeldFor::parsed_value, c.owner, budget);
    ASSERT_EQ(reservation.try_grow(c.held_first), PermitRefusal::none);
    const PermitRefusal refusal = reservation.try_grow(c.then);
    EXPECT_EQ(refusal, c.expected);
    if (refusal == PermitRefusal::none) continue;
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
}

// A wait for room is woken when room is given back. It takes its bytes in
// one step against the budget less the room it keeps free, so what it holds
// out for is never admitted early: room another takes meanwhile is not
// counted twice, and the budget is never passed.
TEST(MemoryBudgetTest, AWaitForRoomIsWokenWhenRoomIsGivenBackAndNeverPassesTheBudget) {
  MemoryBudget budget(8 * kMiB, 8 * kMiB, 8 * kMiB);
  Permit filling(HeldFor::answer, MemoryBudget::owner_of("filler", ""), budget);
  filling.grow_admitted(7 * kMiB);
  // 2 MiB more, with 1 MiB kept free beside them (a parse's room): it fits
  // once the budget holds 5 MiB or less.
  Permit held(HeldFor::request_body, MemoryBudget::owner_of("reader", ""), budget);
  std::atomic<bool> done{false};
  PermitRefusal outcome = PermitRefusal::total;
  std::thread waiter([&] {
    outcome = budget.wait_to_grow(held, 2 * kMiB, [] { return kMiB; },
                                  std::chrono::steady_clock::now() + std::chrono::hours(1), [] {});
    done = true;
  });
  ASSERT_TRUE(comes_true([&] { return budget.room_waiters() == 1; }));

  // Room for the bytes but not for what it keeps free: another takes it.
  filling.shrink(kMiB);
  Permit other(HeldFor::answer, MemoryBudget::owner_of("other", ""), budget);
  EXPECT_EQ(other.try_grow(kMiB), PermitRefusal::none) << "the waiter took room it holds out for";
  EXPECT_EQ(budget.used(), 7 * kMiB);
  EXPECT_FALSE(done.load());

  other.release();
  filling.shrink(kMiB);
  const bool woken = comes_true([&] { return done.load(); });
  if (!woken) filling.release();  // let the wait go rather than hang
  waiter.join();
  ASSERT_TRUE(woken) << "the wait was not woken by the room given back";
  EXPECT_EQ(outcome, PermitRefusal::none);
  EXPECT_EQ(held.bytes(), 2 * kMiB);
  EXPECT_EQ(budget.used(), 7 * kMiB);
  EXPECT_EQ(budget.room_waiters(), 0u);

  // Past its time it answers the refusal without waiting again; what can
  // never fit is refused at once, as such.
  Permit late(HeldFor::request_body, MemoryBudget::owner_of("late", ""), budget);
  EXPECT_EQ(budget.wait_to_grow(late, 2 * kMiB, [] { return std::size_t{0}; }, std::chrono::steady_clock::now(), [] {}),
            PermitRefusal::total);
  EXPECT_EQ(budget.wait_to_grow(late, 9 * kMiB, [] { return std::size_t{0}; },
                                std::chrono::steady_clock::now() + std::chrono::hours(1), [] {}),
            PermitRefusal::larger_than_budget);
  EXPECT_EQ(late.bytes(), 0u);
  EXPECT_EQ(budget.room_waiters(), 0u);
}

// A wait for room on a thread of its own, as on a route's carrier, asking
// nothing else of the budget (no room kept free).
class RoomWait {
 public:
  RoomWait(MemoryBudget& budget, Permit& held, std::size_t bytes, std::chrono::steady_clock::time_point until,
           std::function<void()> look = [] {}, int socket = -1, std::function<DescriptorSlot()> socket_slot = {})
      : thread_([this, &budget, &held, bytes, until, look = std::move(look), socket,
                 socket_slot = std::move(socket_slot)] {
          try {
            outcome_ =
                budget.wait_to_grow(held, bytes, [] { return std::size_t{0}; }, until, look, socket, socket_slot);
          } catch (const WorkStopped&) {
            stopped_ = true;
          }
          done_ = true;
        }) {}
  ~RoomWait() { thread_.join(); }
  RoomWait(const RoomWait&) = delete;
  RoomWait& operator=(const RoomWait&) = delete;

  [[nodiscard]] bool done() const { return done_.load(); }
  // Once done: the refusal it ended with, and whether its look ended it.
  [[nodiscard]] PermitRefusal outcome() const { return outcome_; }
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  std::atomic<bool> done_{false};
  PermitRefusal outcome_ = PermitRefusal::total;
  bool stopped_ = false;
  std::thread thread_;
};

// A wait's look at its peer on `socket`: gone only once the peer closed
// altogether, as a connection's look says.
std::function<void()> look_at_peer(int socket) {
  return [socket] {
    pollfd p{socket, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) {
      throw WorkStopped("the peer left", StopReason::hung_up);
    }
  };
}

// Long enough for a wait that woke on a clock to show it, however busy the
// machine: only what it counts is asserted, never how long anything took.
constexpr auto kQuiet = std::chrono::milliseconds(300);
// A wait's own time where another event must end it: past every wait of the
// test for that event.
constexpr auto kBackstop = 2 * vesk::testing::kHangGuard;

// The wait sleeps until one of its events, and each ends it: room given
// back, its peer's hang-up (its socket watched while it waits), its time,
// and the moment the waiter a share held it back for leaves. Over a quiet
// interval it is not woken at all; a peer that only ends its stream wakes
// it once, not over and over.
TEST(MemoryBudgetTest, AWaitForRoomEndsOnEachOfItsEventsAndWakesForNothingElse) {
  const MemoryOwner reader = MemoryBudget::owner_of("reader", "");
  const auto now = [] { return std::chrono::steady_clock::now(); };
  {
    SCOPED_TRACE("room given back");
    MemoryBudget budget(8 * kMiB, 8 * kMiB, 8 * kMiB);
    Permit filling(HeldFor::answer, MemoryBudget::owner_of("filler", ""), budget);
    filling.grow_admitted(7 * kMiB);
    Permit held(HeldFor::request_body, reader, budget);
    RoomWait wait(budget, held, 2 * kMiB, now() + kBackstop);
    ASSERT_TRUE(comes_true([&] { return budget.room_waiters() == 1; }));
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(budget.room_wakes(), 0u);
    filling.release();
    ASSERT_TRUE(comes_true([&] { return wait.done(); }));
    EXPECT_EQ(wait.outcome(), PermitRefusal::none);
    EXPECT_EQ(budget.room_wakes(), 1u);
    EXPECT_EQ(held.bytes(), 2 * kMiB);
  }
  {
    SCOPED_TRACE("the peer hangs up");
    MemoryBudget budget(8 * kMiB, 8 * kMiB, 8 * kMiB);
    Permit filling(HeldFor::answer, MemoryBudget::owner_of("filler", ""), budget);
    filling.grow_admitted(7 * kMiB);
    Permit held(HeldFor::request_body, reader, budget);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const auto look = look_at_peer(sockets[0]);
    {
      // An earlier wait of the same connection ended by its time: the watch of
      // the next must not be refused for the socket it watched.
      MemoryBudget earlier(8 * kMiB, 8 * kMiB, 8 * kMiB);
      Permit earlier_filling(HeldFor::answer, MemoryBudget::owner_of("filler", ""), earlier);
      earlier_filling.grow_admitted(7 * kMiB);
      Permit earlier_held(HeldFor::request_body, reader, earlier);
      const RoomWait ended_by_time(earlier, earlier_held, 2 * kMiB, now() + kQuiet, look, sockets[0]);
    }
    {
      RoomWait wait(budget, held, 2 * kMiB, now() + kBackstop, look, sockets[0]);
      ASSERT_TRUE(comes_true([&] { return budget.room_waiters() == 1; }));
      std::this_thread::sleep_for(kQuiet);
      EXPECT_EQ(budget.room_wakes(), 0u);
      // Its stream ends: one look, and it waits on.
      ASSERT_EQ(::shutdown(sockets[1], SHUT_WR), 0);
      ASSERT_TRUE(comes_true([&] { return budget.room_wakes() == 1; }));
      std::this_thread::sleep_for(kQuiet);
      EXPECT_FALSE(wait.done());
      EXPECT_EQ(budget.room_wakes(), 1u) << "an ended stream kept waking the wait";
      ::close(sockets[1]);
      const bool ended = comes_true([&] { return wait.done(); });
      if (!ended) filling.release();  // let the wait go rather than hang
      ASSERT_TRUE(ended);
      EXPECT_TRUE(wait.stopped());
      EXPECT_EQ(budget.room_wakes(), 2u);
    }
    EXPECT_EQ(held.bytes(), 0u);
    ::close(sockets[0]);
  }
  {
    SCOPED_TRACE("its time passes");
    MemoryBudget budget(8 * kMiB, 8 * kMiB, 8 * kMiB);
    Permit filling(HeldFor::answer, MemoryBudget::owner_of("filler", ""), budget);
    filling.grow_admitted(7 * kMiB);
    Permit held(HeldFor::request_body, reader, budget);
    {
      const RoomWait wait(budget, held, 2 * kMiB, now() + kQuiet);
    }
    // Once, at its time; a wait that began late on a busy machine finds its
    // time gone and never sleeps.
    EXPECT_LE(budget.room_wakes(), 1u);
    EXPECT_EQ(held.bytes(), 0u);
    EXPECT_EQ(budget.room_waiters(), 0u);
  }
  {
    SCOPED_TRACE("the waiter it yields to leaves");
    MemoryBudget budget(8 * kMiB, 4 * kMiB, 4 * kMiB);
    Permit held(HeldFor::request_body, reader, budget);
    held.grow_admitted(4 * kMiB);
    // Another key waits for room: the reader's share binds while it does,
    // though the budget has room.
    auto other_waits = budget.wait_for_room(MemoryBudget::owner_of("other", ""));
    {
      RoomWait wait(budget, held, 2 * kMiB, now() + kBackstop);
      ASSERT_TRUE(comes_true([&] { return budget.room_waiters() == 1; }));
      std::this_thread::sleep_for(kQuiet);
      EXPECT_FALSE(wait.done());
      EXPECT_EQ(budget.room_wakes(), 0u);
      other_waits.leave();
      const bool ended = comes_true([&] { return wait.done(); });
      if (!ended) budget.room_given_back();  // let the wait go rather than hang
      ASSERT_TRUE(ended) << "the wait was not woken as the waiter it yielded to left";
      EXPECT_EQ(wait.outcome(), PermitRefusal::none);
      EXPECT_EQ(budget.room_wakes(), 1u);
    }
    EXPECT_EQ(held.bytes(), 6 * kMiB);
  }
}

// Only a waiter makes a share bind: a caller refused at once, whichever way
// it asked, waits for nothing, so a key past its share beside it is served
// as if it had not asked. One that waits makes the same share bind.
TEST(MemoryBudgetTest, ARefusalThatDidNotWaitMakesNoShareBind) {
  const MemoryOwner alone = MemoryBudget::owner_of("alone", "");
  const MemoryOwner other = MemoryBudget::owner_of("other", "");
  const auto now = [] { return std::chrono::steady_clock::now(); };
  struct Case {
    const char* what;
    std::function<PermitRefusal(MemoryBudget&)> ask;  // the other's, refused at once
  };
  const Case cases[] = {
      {"a reservation past the total", [&](MemoryBudget& b) { return b.try_take(other, HeldFor::answer, kMiB); }},
      {"a whole declared past the total", [&](MemoryBudget& b) { return b.room_for_whole(other, 2 * kMiB); }},
      {"a wait whose time is already gone",
       [&](MemoryBudget& b) {
         Permit held(HeldFor::request_body, other, b);
         return b.wait_to_grow(held, kMiB, [] { return std::size_t{0}; }, now(), [] {});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBudget budget(16 * kMiB, 8 * kMiB, 4 * kMiB);
    Permit whole(HeldFor::answer, alone, budget);
    ASSERT_EQ(whole.try_grow(16 * kMiB), PermitRefusal::none);  // alone: past its share
    EXPECT_EQ(c.ask(budget), PermitRefusal::total);
    EXPECT_FALSE(budget.rule().anyone_waits());
    EXPECT_EQ(budget.room_for(alone, kMiB), PermitRefusal::none);
    whole.shrink(kMiB);
    EXPECT_EQ(whole.try_grow(kMiB), PermitRefusal::none);
    // The same other key waiting: the share binds.
    const auto waiting = budget.wait_for_room(other);
    EXPECT_EQ(budget.room_for(alone, kMiB), PermitRefusal::key);
  }
}

// Two waiters each past its part, both waiting for room: once room comes,
// the first to try yields to the other, which is served, and its leaving
// wakes the first, served in its turn. Neither holds the other back until
// both run out of time, and no clock ends either wait.
TEST(MemoryBudgetTest, WaitersEachPastItsPartYieldInTurnAndAreAllServed) {
  MemoryBudget budget(16 * kMiB, 8 * kMiB, 4 * kMiB);
  const MemoryOwner first = MemoryBudget::owner_of("platform", "user-1");
  const MemoryOwner second = MemoryBudget::owner_of("platform", "user-2");
  Permit filling(HeldFor::answer, MemoryBudget::owner_of("filler", ""), budget);
  filling.grow_admitted(6 * kMiB);
  Permit first_held(HeldFor::request_body, first, budget);
  Permit second_held(HeldFor::request_body, second, budget);
  first_held.grow_admitted(5 * kMiB);
  second_held.grow_admitted(5 * kMiB);
  const auto until = std::chrono::steady_clock::now() + kBackstop;
  {
    RoomWait first_wait(budget, first_held, 2 * kMiB, until);
    RoomWait second_wait(budget, second_held, 2 * kMiB, until);
    ASSERT_TRUE(comes_true([&] { return budget.room_waiters() == 2 && budget.waiters().count() == 2; }));
    filling.release();
    // Held back by each other, both would sleep out their time (kBackstop).
    ASSERT_TRUE(comes_true([&] { return first_wait.done() && second_wait.done(); }))
        << "the waiters held each other back";
    EXPECT_EQ(first_wait.outcome(), PermitRefusal::none);
    EXPECT_EQ(second_wait.outcome(), PermitRefusal::none);
  }
  EXPECT_EQ(first_held.bytes(), 7 * kMiB);
  EXPECT_EQ(second_held.bytes(), 7 * kMiB);
  EXPECT_EQ(budget.waiters().count(), 0u);
}

// The descriptor a wait watches its peer through counts, for as long as the
// wait lasts, where its connection's descriptors do: one more while it
// waits, none after. With that count at its most the wait goes unwatched
// and still ends on room given back.
TEST(MemoryBudgetTest, AWaitsWatchOfItsPeerIsCountedWithTheConnectionsDescriptors) {
  struct Case {
    const char* name;
    std::size_t most;  // descriptors the count may hold
    bool watched;
  };
  const Case cases[] = {{"room for the watch", 1, true}, {"the count at its most", 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBudget budget(8 * kMiB, 8 * kMiB, 8 * kMiB);
    Permit filling(HeldFor::answer, MemoryBudget::owner_of("filler", ""), budget);
    filling.grow_admitted(7 * kMiB);
    Permit held(HeldFor::request_body, MemoryBudget::owner_of("reader", ""), budget);
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    const auto count = std::make_shared<DescriptorCount>();
    {
      RoomWait wait(budget, held, 2 * kMiB, std::chrono::steady_clock::now() + 2 * vesk::testing::kHangGuard,
                    look_at_peer(sockets[0]), sockets[0],
                    [count, most = c.most] { return DescriptorSlot::take(count, most); });
      ASSERT_TRUE(comes_true([&] { return budget.room_waiters() == 1; }));
      EXPECT_EQ(count->open(), c.watched ? 1u : 0u);
      if (c.watched) {
        ::close(sockets[1]);
        const bool ended = comes_true([&] { return wait.done(); });
        if (!ended) filling.release();  // let the wait go rather than hang
        ASSERT_TRUE(ended);
        EXPECT_TRUE(wait.stopped());
      } else {
        filling.release();
        ASSERT_TRUE(comes_true([&] { return wait.done(); }));
        EXPECT_EQ(wait.outcome(), PermitRefusal::none);
        ::close(sockets[1]);
      }
    }
    EXPECT_EQ(count->open(), 0u);
    ::close(sockets[0]);
  }
}

// A parse holds its values beside the text it parses, read to its end: the
// two are one piece of work's, weighed together. Past the budget (or an
// unverified caller's pool) they can never fit, whatever the others hold: too
// large, naming the setting. Within it, they are busy while others hold the
// rest.
TEST(MemoryBudgetTest, AParseBesideItsTextNeverFitsOnceTheTwoPassTheBudgetAndIsBusyWhileOthersHoldTheRest) {
  const MemoryOwner key = MemoryBudget::owner_of("parser", "");
  const MemoryOwner address = MemoryBudget::address_owner("10.0.0.9");
  struct Case {
    const char* what;
    MemoryOwner owner;
    std::size_t text;
    std::size_t others;
    std::size_t parse;
    StopReason reason;
    const char* says;
  };
  const Case cases[] = {
      {"the two within the budget", key, 3 * kMiB, 0, 4 * kMiB, StopReason::none, ""},
      {"the two past the budget, nothing else held", key, 5 * kMiB, 0, 4 * kMiB, StopReason::memory_never_fits,
       "VESK_MEMORY_BUDGET_MB"},
      {"the two within the budget, others hold the rest", key, 3 * kMiB, 2 * kMiB, 4 * kMiB, StopReason::memory_full,
       "try again shortly"},
      {"an unverified caller's two past its pool", address, kMiB, 0, 3 * kMiB / 2, StopReason::memory_never_fits,
       "VESK_MEMORY_UNVERIFIED_PERCENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBudget budget(8 * kMiB, 8 * kMiB, 8 * kMiB, 2 * kMiB);
    Permit others(HeldFor::answer, MemoryBudget::owner_of("others", ""), budget);
    others.grow_admitted(c.others);
    Permit text(HeldFor::request_body, c.owner, budget);
    text.grow_admitted(c.text);
    Permit parsed(HeldFor::parsed_value, c.owner, budget);
    CountedGrowth growth(parsed, &text);
    StopReason reason = StopReason::none;
    std::string said;
    try {
      growth.admit(c.parse);
    } catch (const WorkRefused& e) {
      reason = e.reason();
      said = e.what();
    }
    EXPECT_EQ(reason, c.reason) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(parsed.bytes(), reason == StopReason::none ? c.parse : 0);
  }
}

// What open connections hold of their own goes only as they close, which no
// work's end brings: a wait for room that only that could end is refused at
// once as busy, never left to wait out its time; one that can never fit is
// too large; one that other work's end may serve waits for it.
TEST(MemoryBudgetTest, AWaitForRoomOnlyConnectionsClosingCouldEndIsRefusedAtOnce) {
  struct Case {
    const char* what;
    std::size_t connections;
    std::size_t work;
    std::size_t body;
    PermitRefusal expected;  // none: it waits, and is served once the work is done
  };
  const Case cases[] = {
      {"past what the connections leave", 5 * kMiB, 0, 4 * kMiB, PermitRefusal::total},
      {"past the budget", 0, 0, 9 * kMiB, PermitRefusal::larger_than_budget},
      {"past what the connections and other work leave", 2 * kMiB, 5 * kMiB, 4 * kMiB, PermitRefusal::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryBudget budget(8 * kMiB, 8 * kMiB, 8 * kMiB);
    Permit connections(HeldFor::connection, {}, budget);
    connections.grow_admitted(c.connections);
    Permit work(HeldFor::answer, MemoryBudget::owner_of("other", ""), budget);
    work.grow_admitted(c.work);
    Permit held(HeldFor::request_body, MemoryBudget::owner_of("reader", ""), budget);
    // Long past any wait the test makes: the wait must end on its own events.
    const auto until = std::chrono::steady_clock::now() + kBackstop;
    if (c.expected != PermitRefusal::none) {
      bool waited = false;
      EXPECT_EQ(budget.wait_to_grow(held, c.body, [] { return std::size_t{0}; }, until,
                                    [&waited] {
                                      waited = true;
                                      throw WorkStopped("the test ends the wait", StopReason::hung_up);
                                    }),
                c.expected);
      EXPECT_FALSE(waited);
      EXPECT_EQ(held.bytes(), 0u);
      continue;
    }
    RoomWait wait(budget, held, c.body, until);
    ASSERT_TRUE(comes_true([&] { return budget.room_waiters() == 1; }));
    work.release();
    const bool ended = comes_true([&] { return wait.done(); });
    if (!ended) connections.release();  // let the wait go rather than hang
    ASSERT_TRUE(ended);
    EXPECT_EQ(wait.outcome(), PermitRefusal::none);
  }
}

TEST(MemoryBudgetTest, TheKeyAndUserFollowTheWorkIntoItsFanOut) {
  constexpr std::size_t kItems = 4;
  Executor executor(kItems);
  const MemoryOwner owner = MemoryBudget::owner_of("fan-out key", "fan-out user");
  std::vector<MemoryOwner> seen(kItems);
  std::atomic<std::size_t> started{0};
  executor
      .submit([&] {
        const ContextScope scope(WorkContext{std::make_shared<Requester>(), owner});
        fan_out_indexes(executor, kItems, [&](std::size_t i) {
          // Every item waits until all have started, so each runs on a
          // helper of its own rather than after the others.
          ++started;
          EXPECT_TRUE(vesk::testing::comes_true([&] { return started == kItems; })) << "item " << i;
          seen[i] = current_memory_owner();
        });
      })
      .get();
  EXPECT_EQ(started.load(), kItems);
  for (const MemoryOwner item : seen) EXPECT_EQ(item, owner);
  EXPECT_EQ(current_memory_owner(), MemoryOwner{});
}

// The list of places that shed load states each bound under its own
// setting, in MiB, never a figure in MiB as a percentage setting's value.
TEST(MemoryBudgetTest, TheBoundsAreListedInMiBUnderTheirOwnSettings) {
  MemoryBudgetSettings settings;
  settings.total_bytes = 128 * kMiB;
  configure_memory_budget(settings);
  const std::string listed = describe_shedding_points();
  memory_budget().set_limits(MemoryBudget::kWholeBudget / 4, MemoryBudget::kWholeBudget / 4,
                             MemoryBudget::kWholeBudget / 4);
  for (const char* line : {"memory held for callers: 128 MiB (VESK_MEMORY_BUDGET_MB)",
                           "memory one client key may hold while others wait: 64 MiB "
                           "(VESK_MEMORY_KEY_SHARE_PERCENT = 50 % of the budget)",
                           "while its other users wait: 32 MiB (VESK_MEMORY_KEY_SHARE_PERCENT = 50 % of a key's share)",
                           "memory callers without a verified key may hold: 32 MiB "
                           "(VESK_MEMORY_UNVERIFIED_PERCENT = 25 % of the budget)"}) {
    EXPECT_NE(listed.find(line), std::string::npos) << line << "\n" << listed;
  }
  EXPECT_EQ(listed.find("VESK_MEMORY_KEY_SHARE_PERCENT = 64"), std::string::npos) << listed;
}

TEST(MemoryBudgetTest, SettingsAreReadWithTheMachineAsDefault) {
  const auto defaults = MemoryBudgetSettings::from_config(ConfigService({}, false));
  EXPECT_EQ(defaults.total_bytes / kMiB, MemoryBudgetSettings::machine_default_bytes() / kMiB);
  EXPECT_LE(defaults.total_bytes, 2048 * kMiB);
  EXPECT_EQ(defaults.per_key_bytes(), defaults.total_bytes / 2);
  EXPECT_EQ(defaults.per_user_bytes(), defaults.total_bytes / 4);
  EXPECT_EQ(defaults.unverified_bytes(), defaults.total_bytes / 4);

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
      ConfigService({{"VESK_MEMORY_BUDGET_MB", "64"},
                     {"VESK_MEMORY_KEY_SHARE_PERCENT", "25"},
                     {"VESK_MEMORY_UNVERIFIED_PERCENT", "10"}},
                    false));
  EXPECT_EQ(set.total_bytes, 64 * kMiB);
  EXPECT_EQ(set.per_key_bytes(), 16 * kMiB);
  EXPECT_EQ(set.per_user_bytes(), 4 * kMiB);
  EXPECT_EQ(set.unverified_bytes(), 64 * kMiB / 10);

  const std::map<std::string, std::string> bad[] = {
      {{"VESK_MEMORY_BUDGET_MB", "0"}},
      {{"VESK_MEMORY_BUDGET_MB", "lots"}},
      {{"VESK_MEMORY_KEY_SHARE_PERCENT", "101"}},
      {{"VESK_MEMORY_KEY_SHARE_PERCENT", "0"}},
      {{"VESK_MEMORY_UNVERIFIED_PERCENT", "0"}},
      {{"VESK_MEMORY_UNVERIFIED_PERCENT", "101"}},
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
