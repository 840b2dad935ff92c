#pragma once
// A memory budget set for one test and unlimited again when it goes, so a
// refusal a test provokes never reaches the tests after it.

#include "host/runtime/memory_budget.hpp"

#include <cstddef>
#include <limits>

namespace vesk::fakes {

class MemoryBudgetLimits {
 public:
  // Leaves the limits as they are until the test sets them.
  MemoryBudgetLimits() = default;
  MemoryBudgetLimits(std::size_t total, std::size_t per_key, std::size_t per_user) {
    host::runtime::memory_budget().set_limits(total, per_key, per_user);
  }
  ~MemoryBudgetLimits() {
    constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max() / 4;
    host::runtime::memory_budget().set_limits(kUnlimited, kUnlimited, kUnlimited);
  }
  MemoryBudgetLimits(const MemoryBudgetLimits&) = delete;
  MemoryBudgetLimits& operator=(const MemoryBudgetLimits&) = delete;
};

}  // namespace vesk::fakes
