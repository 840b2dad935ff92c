#pragma once
// What the values parsed from caller text may take. Parsed values cost many times their
// text (a value is 16 bytes, an object's table more, for text of a few bytes), so text
// that is within its length bound may still ask for gigabytes; parsing into a
// BudgetedArena refuses it partway, before that memory is taken.

#include "json/arena_growth.hpp"

#include <boost/json/memory_resource.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vesk::json {

// A value takes 24 bytes and an array's table 8 more, so a list of one-digit numbers
// (two bytes each, with the comma) takes 12 times its text, rows of pairs
// (`[[1,2],[3,4]]`) 13.3 and arrays nested with nothing else in them approach 16:
// each bracket pair, two bytes of text, costs a table and the value that holds it.
// Nothing takes more (objects take at most about 13, strings little more than their
// text), so this is a true bound: a text within its length is never refused for
// its shape, and what a parse may take is known before it starts.
inline constexpr std::size_t kValueBytesPerTextByte = 16;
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
  // A shared storage for values together with the arena inside it. The storage's
  // resource is Boost.JSON's wrapper around the arena, not the arena itself, so
  // the arena is reached only through the pointer given here.
  struct Made {
    boost::json::storage_ptr storage;
    BudgetedArena* arena;
  };
  [[nodiscard]] static Made make(std::size_t budget);

  explicit BudgetedArena(std::size_t budget, void* buffer = nullptr, std::size_t buffer_size = 0);
  // Reports where it lives (for make).
  BudgetedArena(std::size_t budget, BudgetedArena** self);
  BudgetedArena(const BudgetedArena&) = delete;
  BudgetedArena& operator=(const BudgetedArena&) = delete;

  [[nodiscard]] std::size_t used() const noexcept { return used_; }
  [[nodiscard]] std::size_t budget() const noexcept { return budget_; }
  // Once the values are parsed: copies of them, which take their source's storage,
  // are the work's own and never refused.
  void lift_budget() noexcept { budget_ = ~std::size_t{0}; }
  // Tells `growth` (nullptr: nobody) of what the arena hands out from now on, a
  // step at a time.
  void count_growth(ArenaGrowth* growth) noexcept { growth_ = growth; }

 private:
  // What `growth_` is told of at least at once, so a parse of many small values
  // asks it a few times, not once per value.
  static constexpr std::size_t kGrowthStep = std::size_t{256} << 10U;

  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  boost::json::monotonic_resource arena_;
  std::size_t budget_;
  std::size_t used_ = 0;
  ArenaGrowth* growth_ = nullptr;
  std::size_t admitted_ = 0;  // what `growth_` was told of
};

}  // namespace vesk::json
