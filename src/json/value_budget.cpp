#include "json/value_budget.hpp"

#include <algorithm>
#include <utility>

namespace vesk::json {

ValueBudgetExceeded::ValueBudgetExceeded(std::size_t budget)
    : std::runtime_error("the parsed values would take more than " + std::to_string(budget) + " bytes"),
      budget_(budget) {}

BudgetedArena::BudgetedArena(std::size_t budget, void* buffer, std::size_t buffer_size)
    : arena_(static_cast<unsigned char*>(buffer), buffer_size), budget_(budget) {}

BudgetedArena::BudgetedArena(std::size_t budget, BudgetedArena** self) : BudgetedArena(budget) { *self = this; }

BudgetedArena::Made BudgetedArena::make(std::size_t budget) {
  BudgetedArena* arena = nullptr;
  boost::json::storage_ptr storage = boost::json::make_shared_resource<BudgetedArena>(budget, &arena);
  return {std::move(storage), arena};
}

void* BudgetedArena::do_allocate(std::size_t bytes, std::size_t align) {
  if (bytes > budget_ - used_) throw ValueBudgetExceeded(budget_);
  if (growth_ != nullptr && used_ + bytes > admitted_) {
    // A step of at least a quarter of what is held: a doubling arena takes as much.
    const std::size_t step = std::max({used_ + bytes - admitted_, kGrowthStep, admitted_ / 4});
    growth_->admit(step);
    admitted_ += step;
  }
  used_ += bytes;
  return arena_.allocate(bytes, align);
}

}  // namespace vesk::json
