#pragma once
// The memory the values of one validation live in. Validation builds a handful of small
// values per field (keys, strings, tables) and the record frees them all together, so
// they are taken by bumping a pointer, first through a block held in the arena itself
// (enough for a typical request, which then costs one allocation) and then through
// larger blocks (up to 1 MiB; a large value gets one of its own, given back as soon as
// that value goes), and are given back at once when the last value using the arena goes.
//
// Once the record is built the arena is sealed: what a copy of its values takes later
// (Boost.JSON copies keep their source's storage) comes from the heap and is freed one
// by one, so reading or copying a long-lived record never makes its arena grow.

#include "json/value_budget.hpp"

#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include <cstddef>

namespace vesk::record {

class ValueArena final : public boost::json::memory_resource {
 public:
  // A counted storage for the values together with the arena behind it, to seal once
  // they are built.
  struct Made {
    boost::json::storage_ptr storage;
    ValueArena* arena;
  };
  [[nodiscard]] static Made make();
  // The same, handing out at most `budget` bytes until the budget is lifted: past it,
  // json::ValueBudgetExceeded (what a body may take while it is parsed).
  [[nodiscard]] static Made make(std::size_t budget);

  // Reports where it lives: the counted wrapper that holds it is made by Boost.JSON.
  explicit ValueArena(ValueArena** self) noexcept;
  ValueArena(const ValueArena&) = delete;
  ValueArena& operator=(const ValueArena&) = delete;
  ~ValueArena() override;

  // From now on allocations come from the heap and are freed one by one.
  void seal() noexcept { sealed_ = true; }
  void lift_budget() noexcept { budget_ = kNoBudget; }
  // Tells `growth` (nullptr: nobody) of every block the arena takes from now on,
  // before it takes it.
  void count_growth(json::ArenaGrowth* growth) noexcept { growth_ = growth; }
  // What the arena took from the heap for its blocks (the memory its values hold).
  [[nodiscard]] std::size_t held_bytes() const noexcept { return held_bytes_; }

 private:
  struct Block;

  void* do_allocate(std::size_t bytes, std::size_t align) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override;
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
  [[nodiscard]] bool owns(const void* p) const noexcept;
  // A block of `bytes` taken from the heap, in the list freed with the arena.
  Block* new_block(std::size_t bytes);
  // Frees the block made for the one value at `p` alone; false when there is none.
  bool give_back_alone(const void* p) noexcept;

  // The arena and the counted wrapper Boost.JSON puts around it make one allocation of at
  // most 1 KiB: the heap keeps quick per-thread lists for blocks up to about that size.
  static constexpr std::size_t kInlineBytes = 912;
  static constexpr std::size_t kNoBudget = ~std::size_t{0};
  static constexpr std::size_t kFirstBlockBytes = 4096;
  static constexpr std::size_t kLargestBlockBytes = std::size_t{1} << 20;
  // Values from this size on are looked for among the blocks made alone when
  // they go; smaller ones are too small to be worth the look.
  static constexpr std::size_t kAloneGivenBackBytes = std::size_t{64} << 10;

  alignas(std::max_align_t) unsigned char inline_[kInlineBytes];
  unsigned char* next_;
  unsigned char* end_;
  Block* blocks_ = nullptr;
  std::size_t next_block_bytes_ = kFirstBlockBytes;
  std::size_t budget_ = kNoBudget;
  std::size_t handed_out_ = 0;
  std::size_t held_bytes_ = 0;
  json::ArenaGrowth* growth_ = nullptr;
  bool sealed_ = false;
};

}  // namespace vesk::record
