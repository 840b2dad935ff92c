#pragma once
// What the values parsed from caller text may take. Parsed values cost many times their
// text (a value is 16 bytes, an object's table more, for text of a few bytes), so text
// that is within its length bound may still ask for gigabytes; parsing into a
// BudgetedArena refuses it partway, before that memory is taken.

#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vesk::json {

// A value takes 24 bytes, so a list of one-digit numbers (two bytes each, with the
// comma) takes 12 times its text, the most any flat list does; documents of objects
// take 4 to 8 times theirs. Only containers nested in containers with nothing else in
// them (`[[[0]]]` takes 16 times its text, `[{"":[0]}]` 12.5) ask for more.
inline constexpr std::size_t kValueBytesPerTextByte = 12;
// Room besides, so that short texts are never refused.
inline constexpr std::size_t kValueBytesBase = std::size_t{1} << 20;

// The most bytes the values parsed from `text_bytes` of text may take.
[[nodiscard]] constexpr std::size_t value_budget(std::size_t text_bytes) noexcept {
  return text_bytes * kValueBytesPerTextByte + kValueBytesBase;
}

// Thrown by a BudgetedArena asked for more than its budget.
class ValueBudgetExceeded : public std::runtime_error {
 public:
  explicit ValueBudgetExceeded(std::size_t budget);
  [[nodiscard]] std::size_t budget() const noexcept { return budget_; }

 private:
  std::size_t budget_;
};

// An arena (memory is given back all at once, when it goes) that hands out at most
// `budget` bytes, the first of them from `buffer` when one is given.
class BudgetedArena final : public boost::json::memory_resource {
 public:
  explicit BudgetedArena(std::size_t budget, void* buffer = nullptr, std::size_t buffer_size = 0);
  // Reports where it lives, for one made by make_shared_resource: the counted holder
  // Boost.JSON puts around it is another object, which storage_ptr::get() gives.
  BudgetedArena(std::size_t budget, BudgetedArena** self) : BudgetedArena(budget) { *self = this; }
  BudgetedArena(const BudgetedArena&) = delete;
  BudgetedArena& operator=(const BudgetedArena&) = delete;

  [[nodiscard]] std::size_t used() const noexcept { return used_; }
  [[nodiscard]] std::size_t budget() const noexcept { return budget_; }
  // Once the values are parsed: copies of them, which take their source's storage,
  // are the work's own and never refused.
  void lift_budget() noexcept { budget_ = ~std::size_t{0}; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  boost::json::monotonic_resource arena_;
  std::size_t budget_;
  std::size_t used_ = 0;
};

}  // namespace vesk::json
