// Long CPU work paced by CpuSteps: it lets work queued behind it run on its
// carrier, and it stops once its requester is gone.

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "host/runtime/cpu_steps.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/queued_meanwhile.hpp"
#include "host/runtime/requester_scope.hpp"
#include "json/json.hpp"
#include "json/value_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::host::runtime {
namespace {

using namespace std::chrono_literals;
using vesk::testing::comes_true;

// Every carrier runs a CPU loop that only ends once a job queued after all of
// them has run (or after a safety limit): the job can only run if the loops
// give their carriers up.
TEST(CpuSteps, WorkQueuedBehindCpuLoopsOnEveryCarrierRunsWhileTheyGoOn) {
  constexpr std::size_t kCarriers = 3;
  Executor executor(kCarriers);
  std::atomic<std::size_t> looping{0};
  std::atomic<bool> probe_ran{false};
  struct Seen {
    bool probe_ran_meanwhile = false;
    std::size_t yields = 0;
  };
  std::vector<Future<Seen>> loops;
  for (std::size_t i = 0; i < kCarriers; ++i) {
    loops.push_back(executor.submit([&] {
      ++looping;
      CpuSteps steps;
      const auto safety = std::chrono::steady_clock::now() + vesk::testing::kHangGuard;
      while (!probe_ran.load() && std::chrono::steady_clock::now() < safety) steps.step();
      return Seen{probe_ran.load(), steps.yields()};
    }));
  }
  ASSERT_TRUE(comes_true([&] { return looping.load() == kCarriers; }));
  auto probe = executor.submit([&] {
    probe_ran = true;
    return true;
  });
  EXPECT_TRUE(probe.get());
  // A loop whose carrier took the job gave its turn; the others may have
  // seen the job done before their slice ended.
  std::size_t yields = 0;
  for (auto& loop : loops) {
    const Seen seen = loop.get();
    EXPECT_TRUE(seen.probe_ran_meanwhile);
    yields += seen.yields;
  }
  EXPECT_GT(yields, 0u);
}

TEST(CpuSteps, StopsOnceItsRequesterIsGone) {
  struct Case {
    const char* name;
    bool hung_up;
    StopReason reason;
  };
  for (const Case& c : {Case{"hung up", true, StopReason::hung_up}, Case{"out of time", false, StopReason::deadline}}) {
    SCOPED_TRACE(c.name);
    auto requester = c.hung_up ? std::make_shared<Requester>([] { return true; })
                               : std::make_shared<Requester>(std::function<bool()>{},
                                                             std::chrono::steady_clock::now() - 1s);
    RequesterScope scope(requester);
    CpuSteps steps;
    std::size_t counted = 0;
    try {
      // Far more steps than fit in the time the test allows, unless it stops.
      for (; counted < (std::size_t{1} << 40); ++counted) steps.step();
      FAIL() << "the work went on for its requester that was gone";
    } catch (const RequesterStopped& stopped) {
      EXPECT_EQ(stopped.reason(), c.reason);
    }
  }
}

// The parse of a large body, counted as it grows, shares its carrier.
TEST(CpuSteps, ACountedParseOfALargeBodySharesItsCarrier) {
  std::string body = "[";
  for (int i = 0; i < 1'000'000; ++i) body += (i == 0 ? "" : ",") + std::string(R"({"n":)") + std::to_string(i) + "}";
  body += "]";
  std::size_t items = 0;
  EXPECT_TRUE(vesk::testing::queued_work_ran_meanwhile([&] {
    const json::BudgetedArena::Made arena = json::BudgetedArena::make(json::value_budget(body.size()));
    Permit held(HeldFor::parsed_value);
    CountedGrowth growth(held);
    arena.arena->count_growth(&growth);
    items = json::parse(body, arena.storage).as_array().size();
    arena.arena->count_growth(nullptr);
  }));
  EXPECT_EQ(items, 1'000'000u);
}

}  // namespace
}  // namespace vesk::host::runtime
