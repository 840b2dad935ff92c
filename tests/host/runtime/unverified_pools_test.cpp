#include "host/runtime/fair_share.hpp"

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
#include "host/runtime/work_stopped.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesk::host::runtime {
namespace {

constexpr std::size_t kMebibyte = std::size_t{1} << 20U;

// The memory budget's split: 16 units in
// all, a key's share 8, a user's part 4, callers without a verified key 4
// together and one address 2 of them while others wait.
constexpr std::size_t kUnits = 16;

// One pool, asked for whole units of it (a MiB of bytes).
struct Pool {
  const char* name;
  std::size_t unit;
  // What a refusal of the unverified pool names besides its share setting.
  const char* setting;
  PermitPool* pool;
  MemoryBudget* shares;  // whose waiters make its shares bind
};

// Restores the process's memory budget's bounds, which a pool of counts
// splits itself by.
class GlobalBudgetBounds {
 public:
  GlobalBudgetBounds() : saved_(memory_budget().bounds()) {
    memory_budget().set_limits(kUnits * kMebibyte, kUnits / 2 * kMebibyte, kUnits / 4 * kMebibyte, kUnits / 4 * kMebibyte);
  }
  ~GlobalBudgetBounds() {
    memory_budget().set_limits(saved_.total, saved_.per_key, saved_.per_user, saved_.unverified);
  }
  GlobalBudgetBounds(const GlobalBudgetBounds&) = delete;
  GlobalBudgetBounds& operator=(const GlobalBudgetBounds&) = delete;

 private:
  ShareBounds saved_;
};

// Every pool gives callers no check verified a pool of their own that
// always binds, split by address while other addresses wait, and never lets
// them hold a verified key back: the same asks meet the same refusals in
// the memory budget and the spool, and each pool says so naming its own
// setting. (Counts of work at once keep them to their pool in the fair
// queue's turns: fair_queue_test.cpp.)
TEST(FairShareTest, EveryPoolKeepsUnverifiedCallersToAPoolSplitByAddress) {
  const GlobalBudgetBounds bounds;
  MemoryBudget memory(kUnits * kMebibyte, kUnits / 2 * kMebibyte, kUnits / 4 * kMebibyte, kUnits / 4 * kMebibyte);
  Spool spool;
  spool.set_limits(kUnits * kMebibyte, kUnits / 2 * kMebibyte, kUnits / 4 * kMebibyte, kUnits / 4 * kMebibyte);
  const Pool pools[] = {
      {"memory", kMebibyte, "VESK_MEMORY_BUDGET_MB", &memory, &memory},
      {"spool", kMebibyte, "VESK_SPOOL_MB", &spool, &spool.shares()},
  };
  const MemoryOwner first = MemoryBudget::address_owner("192.0.2.1");
  const MemoryOwner second = MemoryBudget::address_owner("192.0.2.2");
  const MemoryOwner key = MemoryBudget::owner_of("verified", "");
  const MemoryOwner other_key = MemoryBudget::owner_of("another", "");
  // take: `units` asked one at a time; the others count nothing.
  enum class Do { take, give_back, waits, stops_waiting };
  struct Step {
    const char* what;
    Do what_to_do;
    MemoryOwner owner;
    std::size_t units;
    PermitRefusal expected;
  };
  const Step steps[] = {
      {"one address alone fills the unverified pool", Do::take, first, 4, PermitRefusal::none},
      {"the pool binds another address", Do::take, second, 1, PermitRefusal::unverified},
      {"which waits for room in it", Do::waits, second, 0, PermitRefusal::none},
      {"a verified key takes past its share: only an address waits", Do::take, key, 9, PermitRefusal::none},
      {"the first address gives back", Do::give_back, first, 0, PermitRefusal::none},
      {"and again", Do::give_back, first, 0, PermitRefusal::none},
      {"the waiting address is served", Do::take, second, 1, PermitRefusal::none},
      {"the first, at its part while another waits, takes no more", Do::take, first, 1, PermitRefusal::unverified},
      {"though the second, within its part, does", Do::take, second, 1, PermitRefusal::none},
      {"the second stops waiting", Do::stops_waiting, second, 0, PermitRefusal::none},
      {"and gives back", Do::give_back, second, 0, PermitRefusal::none},
      {"the first takes past its part once no other waits", Do::take, first, 1, PermitRefusal::none},
      {"another key fills the total", Do::take, other_key, 3, PermitRefusal::none},
      {"and is refused at it at once", Do::take, other_key, 1, PermitRefusal::total},
      {"room comes free", Do::give_back, other_key, 0, PermitRefusal::none},
      {"a refusal that waited for nothing makes no share bind", Do::take, key, 1, PermitRefusal::none},
      {"the other key waits", Do::waits, other_key, 0, PermitRefusal::none},
      {"room comes free again", Do::give_back, other_key, 0, PermitRefusal::none},
      {"the key past its share takes no more while the other waits", Do::take, key, 1, PermitRefusal::key},
  };
  for (const Pool& pool : pools) {
    SCOPED_TRACE(pool.name);
    std::map<std::size_t, std::vector<Permit>> held;  // by key bucket
    std::map<std::size_t, MemoryBudget::Waiting> waiting;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      auto& mine = held[step.owner.key];
      if (step.what_to_do == Do::give_back) {
        ASSERT_FALSE(mine.empty());
        mine.pop_back();
        continue;
      }
      if (step.what_to_do == Do::waits) waiting[step.owner.key] = pool.shares->wait_for_room(step.owner);
      if (step.what_to_do == Do::stops_waiting) waiting.erase(step.owner.key);
      if (step.what_to_do != Do::take) continue;
      PermitRefusal refusal = PermitRefusal::none;
      for (std::size_t i = 0; i < step.units && refusal == PermitRefusal::none; ++i) {
        Permit one(HeldFor::answer, step.owner, *pool.pool);
        refusal = one.try_grow(pool.unit);
        if (refusal == PermitRefusal::none) mine.push_back(std::move(one));
      }
      EXPECT_EQ(refusal, step.expected);
      if (refusal != PermitRefusal::unverified) continue;
      try {
        pool.pool->refuse(refusal);
      } catch (const WorkRefused& refused) {
        const std::string text = refused.what();
        EXPECT_NE(text.find("VESK_MEMORY_UNVERIFIED_PERCENT"), std::string::npos) << text;
        EXPECT_NE(text.find(pool.setting), std::string::npos) << text;
        EXPECT_NE(refused.reason(), StopReason::memory_never_fits);
      }
    }
  }
}

}  // namespace
}  // namespace vesk::host::runtime
