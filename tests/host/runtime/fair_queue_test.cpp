#include "fakes/comes_true.hpp"
#include "fakes/memory_budget_limits.hpp"
#include "host/runtime/fair_queue.hpp"
#include "host/runtime/fair_share.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_stopped.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk::host::runtime::fair_queue_test {
namespace {

using namespace std::chrono_literals;
using testing::comes_true;

constexpr std::size_t kMiB = 1024 * 1024;

MemoryOwner key(const std::string& name) { return FairShare::owner_of(name, ""); }

// Owners whose buckets differ, so each is its own owner in the queue.
std::vector<MemoryOwner> distinct_owners(std::size_t count) {
  std::vector<MemoryOwner> owners;
  std::set<std::size_t> buckets;
  for (int i = 0; owners.size() < count; ++i) {
    const MemoryOwner owner = key("tenant-" + std::to_string(i));
    if (buckets.insert(owner.key % FairShare::kOwnerBuckets).second) owners.push_back(owner);
  }
  return owners;
}

// Asks for units on threads of its own; each unit granted is kept until
// let go, in the order it was granted.
class Asker {
 public:
  explicit Asker(FairQueue& queue) : queue_(queue) {}
  ~Asker() {
    for (auto& thread : threads_) thread.join();
  }

  // One ask of `owner`, waiting its turn.
  void ask(MemoryOwner owner) {
    // The queue counts a grant as it is made, whoever it wakes later.
    const std::size_t waiting = queue_.waiting();
    const std::size_t in_use = queue_.in_use();
    threads_.emplace_back([this, owner] {
      try {
        FairQueue::Unit unit = queue_.take(owner, std::chrono::steady_clock::now() + 60s);
        const std::lock_guard lock(mutex_);
        granted_.push_back(std::move(unit));
      } catch (const WorkStopped&) {
        refused_.fetch_add(1);
      }
    });
    // Queued (or served) before the next ask, so arrival order is known.
    EXPECT_TRUE(comes_true([&] { return queue_.waiting() > waiting || queue_.in_use() > in_use; }));
  }
  [[nodiscard]] std::size_t granted() {
    const std::lock_guard lock(mutex_);
    return granted_.size();
  }
  // Gives back the first unit `owner` holds that was granted through this asker.
  void give_back_one_of(MemoryOwner owner) {
    const std::lock_guard lock(mutex_);
    for (auto it = granted_.begin(); it != granted_.end(); ++it) {
      if (it->owner() == owner) {
        granted_.erase(it);
        return;
      }
    }
    ADD_FAILURE() << "no unit of that owner";
  }
  // Once every ask is answered, gives back every unit granted.
  void give_back_all() {
    EXPECT_TRUE(comes_true([&] { return granted() + static_cast<std::size_t>(refused_.load()) == threads_.size(); }));
    const std::lock_guard lock(mutex_);
    granted_.clear();
  }

 private:
  FairQueue& queue_;
  std::mutex mutex_;
  std::deque<FairQueue::Unit> granted_;
  std::vector<std::thread> threads_;
  std::atomic<int> refused_{0};
};

class FairQueueTest : public ::testing::Test {
 protected:
  // A key's share is half of a bound, as half the budget is a key's.
  fakes::MemoryBudgetLimits limits_{256 * kMiB, 128 * kMiB, 128 * kMiB};
};

FairQueue::Spec spec_of(std::size_t capacity) {
  return {.point = ShedAt::sql_lane, .what = "SQL lane threads", .capacity = capacity};
}

TEST_F(FairQueueTest, AFreedUnitGoesToTheWaitingOwnerHoldingFewestNeverToANewcomer) {
  FairQueue queue(spec_of(4));  // a reserve of one
  const auto owners = distinct_owners(4);
  const MemoryOwner a = owners[0], b = owners[1], c = owners[2], newcomer = owners[3];
  std::vector<FairQueue::Unit> held_by_b;
  for (int i = 0; i < 4; ++i) held_by_b.push_back(queue.take(b));
  Asker asker(queue);
  asker.ask(b);  // B waits first
  asker.ask(c);  // C holds none: served from the reserve at once
  EXPECT_TRUE(comes_true([&] { return asker.granted() == 1; }));
  asker.ask(c);  // C holds the reserve's one unit it may: it waits
  asker.ask(a);  // the reserve is taken: A waits, last
  EXPECT_EQ(queue.waiting(), 3U);
  EXPECT_FALSE(queue.try_take(newcomer)) << "a newcomer takes no unit ahead of those waiting";

  // Each freed unit goes to the waiter whose owner holds fewest: A (none),
  // then C (one), then B.
  held_by_b.pop_back();
  EXPECT_TRUE(comes_true([&] { return queue.held_by(a) == 1; }));
  EXPECT_EQ(queue.held_by(c), 1U);
  held_by_b.pop_back();
  EXPECT_TRUE(comes_true([&] { return queue.held_by(c) == 2; }));
  EXPECT_EQ(queue.held_by(b), 2U);
  held_by_b.pop_back();
  EXPECT_TRUE(comes_true([&] { return queue.held_by(b) == 2 && queue.waiting() == 0; }));
  held_by_b.clear();
  asker.give_back_all();
  EXPECT_EQ(queue.in_use(), 0U);
}

TEST_F(FairQueueTest, NoOwnerHoldsMoreThanOneUnitOfTheReserve) {
  FairQueue queue(spec_of(32));  // a reserve of two
  const auto owners = distinct_owners(4);
  std::vector<FairQueue::Unit> units;
  for (int i = 0; i < 32; ++i) units.push_back(queue.take(owners[0]));
  auto first = queue.try_take(owners[1]);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->from_reserve());
  EXPECT_FALSE(queue.try_take(owners[1])) << "a second unit of the reserve for one owner";
  auto other = queue.try_take(owners[2]);
  ASSERT_TRUE(other) << "the reserve's other unit is another owner's";
  EXPECT_FALSE(queue.try_take(owners[3])) << "the reserve is taken";
  EXPECT_FALSE(queue.try_take(owners[0])) << "an owner holding its share takes none of the reserve";
}

TEST_F(FairQueueTest, WaitingOwnersConvergeToEqualPartsOfTheBound) {
  constexpr std::size_t kBound = 6;
  FairQueue queue(spec_of(kBound));
  const auto owners = distinct_owners(4);
  const MemoryOwner b = owners[0];
  std::vector<FairQueue::Unit> held_by_b;
  for (std::size_t i = 0; i < kBound; ++i) held_by_b.push_back(queue.take(b));
  Asker asker(queue);
  // Three more owners each ask for the whole bound; B asks again for each unit it gives back.
  for (int round = 0; round < static_cast<int>(kBound); ++round) {
    for (int o = 1; o < 4; ++o) asker.ask(owners[o]);
  }
  // B lets go of its units one by one, asking again each time.
  while (!held_by_b.empty()) {
    held_by_b.pop_back();
    asker.ask(b);
  }
  // Reserve units aside, the bound is split equally, each holding its 1/4 or more.
  EXPECT_TRUE(comes_true([&] { return queue.in_use() >= kBound; }));
  for (const MemoryOwner owner : owners) EXPECT_GE(queue.held_by(owner), 1U);
  EXPECT_LE(queue.held_by(b), 2U) << "the one that held all gave way";
  queue.set_capacity(1000);  // the rest are served, so the askers' threads end
  EXPECT_TRUE(comes_true([&] { return queue.waiting() == 0; }));
  asker.give_back_all();
}

// Work that keeps its units between uses (an idle connection) asks whether
// a unit it is done with is another owner's turn: only while another owner
// waits holding fewer than the holder would without it, so two owners
// holding equal parts never pass a unit back and forth.
TEST_F(FairQueueTest, AUnitIsAnotherOwnersTurnOnlyWhileOneWaitsHoldingFewer) {
  FairQueue queue(spec_of(4));  // a reserve of one
  const auto owners = distinct_owners(3);
  const MemoryOwner a = owners[0], b = owners[1], c = owners[2];
  std::vector<FairQueue::Unit> held_by_b;
  for (int i = 0; i < 3; ++i) held_by_b.push_back(queue.take(b));
  FairQueue::Unit held_by_a = queue.take(a);
  FairQueue::Unit reserve = queue.take(c);
  ASSERT_TRUE(reserve.from_reserve());
  EXPECT_FALSE(queue.gives_way(b)) << "nobody waits";

  Asker asker(queue);
  asker.ask(a);  // A holds one and waits for another
  EXPECT_TRUE(queue.gives_way(b)) << "B holds three, A one";
  EXPECT_FALSE(queue.gives_way(c)) << "C holds no more than A";
  EXPECT_FALSE(queue.gives_way(a)) << "only A's own call waits";

  held_by_b.pop_back();
  EXPECT_TRUE(comes_true([&] { return asker.granted() == 1; }));
  EXPECT_FALSE(queue.gives_way(b)) << "nobody waits any more";
  asker.ask(b);  // B, holding two as A does, waits
  EXPECT_FALSE(queue.gives_way(a)) << "A would hold fewer than B without it";
  queue.set_capacity(5);
  asker.give_back_all();
}

TEST_F(FairQueueTest, AWaiterIsRefusedNamingTheSettingPastItsRoomOrItsWait) {
  FairQueue::Spec spec = spec_of(1);
  spec.room_per_owner = 1;
  spec.longest_wait = 200ms;
  FairQueue queue(spec);
  const auto owners = distinct_owners(2);
  FairQueue::Unit all = queue.take(owners[0]);
  FairQueue::Unit reserve = queue.take(owners[1]);  // the reserve's one unit
  ASSERT_TRUE(reserve.from_reserve());

  // One waits out the bound's longest wait; while it waits, its owner has no room for another.
  auto waiting = std::async(std::launch::async, [&] { return queue.take(owners[1]); });
  ASSERT_TRUE(comes_true([&] { return queue.waiting() == 1; }));
  try {
    (void)queue.take(owners[1]);
    ADD_FAILURE() << "a second waiter of one owner past its room";
  } catch (const WorkRefused& e) {
    EXPECT_EQ(e.reason(), StopReason::permits_taken);
    EXPECT_NE(std::string(e.what()).find("VESK_LANE_SQL_THREADS"), std::string::npos) << e.what();
  }
  try {
    (void)waiting.get();
    ADD_FAILURE() << "a waiter served past its wait";
  } catch (const WorkRefused& e) {
    EXPECT_EQ(e.reason(), StopReason::permits_taken);
    EXPECT_NE(std::string(e.what()).find("VESK_LANE_SQL_THREADS"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("within"), std::string::npos) << e.what();
  }
  EXPECT_EQ(queue.waiting(), 0U);
  EXPECT_EQ(queue.in_use(), 2U) << "nothing was taken for the refused";
}

TEST_F(FairQueueTest, WhatAWaiterHoldsIsCountedInTheBudgetUntilItIsServed) {
  FairQueue queue(spec_of(1));
  const auto owners = distinct_owners(3);
  FairQueue::Unit all = queue.take(owners[0]);
  FairQueue::Unit reserve = queue.take(owners[1]);
  const std::size_t before = memory_budget().used(HeldFor::waiting);
  auto waiter = std::async(std::launch::async, [&] { return queue.take(owners[2]); });
  ASSERT_TRUE(comes_true([&] { return queue.waiting() == 1; }));
  EXPECT_EQ(memory_budget().used(HeldFor::waiting), before + FairQueue::kWaiterBytes);
  all.release();
  FairQueue::Unit served = waiter.get();
  EXPECT_EQ(served.owner(), owners[2]);
  EXPECT_EQ(memory_budget().used(HeldFor::waiting), before);
}

TEST_F(FairQueueTest, AWaiterTheBudgetHasNoRoomForIsRefusedForMemory) {
  FairQueue queue(spec_of(1));
  const auto owners = distinct_owners(3);
  FairQueue::Unit all = queue.take(owners[0]);
  FairQueue::Unit reserve = queue.take(owners[1]);
  // A budget filled by answers, half of them the waiter's own owner's: what
  // the waiter holds does not fit now (an owner holding next to nothing
  // would still be let in from the budget's reserve).
  const fakes::MemoryBudgetLimits tight(memory_budget().used() + kMiB, kMiB / 2, kMiB / 2);
  Permit others(HeldFor::answer, owners[0]);
  others.grow_admitted(kMiB / 2);
  Permit own(HeldFor::answer, owners[2]);
  own.grow_admitted(kMiB / 2);
  try {
    (void)queue.take(owners[2]);
    ADD_FAILURE() << "a waiter past the budget";
  } catch (const WorkRefused& e) {
    EXPECT_EQ(e.reason(), StopReason::memory_full) << e.what();
  }
  EXPECT_EQ(queue.waiting(), 0U);
}


TEST_F(FairQueueTest, CallersNoCheckVerifiedWaitForRoomInTheirPoolWhileKeysTakeTheRest) {
  // The budget's split: a quarter of it for callers without a verified key.
  const fakes::MemoryBudgetLimits limits(256 * kMiB, 128 * kMiB, 64 * kMiB);
  memory_budget().set_limits(256 * kMiB, 128 * kMiB, 64 * kMiB, 64 * kMiB);
  FairQueue::Spec spec = spec_of(8);
  spec.reserve = false;
  spec.unverified_pool = true;
  FairQueue queue(spec);
  const MemoryOwner first = MemoryBudget::address_owner("192.0.2.1");
  const MemoryOwner second = MemoryBudget::address_owner("192.0.2.2");
  const MemoryOwner verified = key("verified");
  std::vector<FairQueue::Unit> addresses;
  addresses.push_back(queue.take(first));
  addresses.push_back(queue.take(first));  // their pool, two of eight, is full
  EXPECT_FALSE(queue.try_take(second)) << "past the unverified pool";
  Asker asker(queue);
  asker.ask(second);
  EXPECT_EQ(queue.waiting(), 1U);
  std::vector<FairQueue::Unit> keyed;
  for (int i = 0; i < 6; ++i) {
    auto unit = queue.try_take(verified);
    ASSERT_TRUE(unit) << "a verified key takes what the unverified leave, " << i;
    keyed.push_back(std::move(*unit));
  }
  keyed.pop_back();  // a unit of the bound frees, but the waiting address's pool is still full
  EXPECT_EQ(queue.waiting(), 1U);
  addresses.pop_back();  // room in the pool: the waiting address is served
  EXPECT_TRUE(comes_true([&] { return queue.waiting() == 0 && queue.held_by(second) == 1; }));
  asker.give_back_all();
}

}  // namespace
}  // namespace vesk::host::runtime::fair_queue_test
