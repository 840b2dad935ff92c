#pragma once
// A memory budget set for one test and unlimited again when it goes, so a
// refusal a test provokes never reaches the tests after it: nobody the test
// had wait is left waiting either, which would make the next test's shares
// bind.

#include "fakes/comes_true.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"

#include <cstddef>
#include <initializer_list>
#include <limits>
#include <vector>

namespace vesk::fakes {

// The waiters a test's limits hold, in the budget and in the spool.
inline std::vector<host::runtime::MemoryBudget::Waiting>& held_waiters() {
  static std::vector<host::runtime::MemoryBudget::Waiting> held;
  return held;
}
inline std::vector<host::runtime::MemoryBudget::Waiting>& held_spool_waiters() {
  static std::vector<host::runtime::MemoryBudget::Waiting> held;
  return held;
}

// What the budget counts for requests and their answers: all of it but what
// each open connection holds of its own, which a test's clients may keep
// open after their requests are done. Summed kind by kind: the total less
// the connections' part, read one after the other while connections open,
// could pass below zero and read as nearly all of memory.
[[nodiscard]] inline std::size_t held_for_requests() {
  const auto& budget = host::runtime::memory_budget();
  std::size_t held = 0;
  for (std::size_t kind = 0; kind < host::runtime::kHeldForKinds; ++kind) {
    const auto held_for = static_cast<host::runtime::HeldFor>(kind);
    if (held_for != host::runtime::HeldFor::connection) held += budget.used(held_for);
  }
  return held;
}

// Whether, within the hang guard, no connection holds memory of its own any
// more (an earlier test's kept-alive ones close by the server's keep-alive
// time): for a test whose bounds leave no room for them.
[[nodiscard]] inline bool no_connection_open() {
  return vesk::testing::comes_true(
      [] { return host::runtime::memory_budget().used(host::runtime::HeldFor::connection) == 0; });
}

class MemoryBudgetLimits {
 public:
  // Leaves the limits as they are until the test sets them.
  MemoryBudgetLimits() = default;
  MemoryBudgetLimits(std::size_t total, std::size_t per_key, std::size_t per_user) {
    forget_waiters();
    host::runtime::memory_budget().set_limits(total, per_key, per_user);
  }
  ~MemoryBudgetLimits() {
    constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max() / 4;
    host::runtime::memory_budget().set_limits(kUnlimited, kUnlimited, kUnlimited);
    forget_waiters();
  }

  // `owners` wait for room in the budget until the limits go, so the shares
  // of the others bind (a share is no cap while nobody else waits).
  static void others_wait(std::initializer_list<host::runtime::MemoryOwner> owners) {
    for (const auto owner : owners) held_waiters().push_back(host::runtime::memory_budget().wait_for_room(owner));
  }
  MemoryBudgetLimits(const MemoryBudgetLimits&) = delete;
  MemoryBudgetLimits& operator=(const MemoryBudgetLimits&) = delete;

 private:
  // The spool's shares bind by who waits too: a test starts with no one
  // an earlier test left waiting, in memory or on disk.
  static void forget_waiters() {
    held_waiters().clear();
    held_spool_waiters().clear();
  }
};

}  // namespace vesk::fakes
