#include "record/value_arena.hpp"

#include "json/value_budget.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

namespace vesk::record {

// Precedes the bytes of each block taken from the heap.
struct alignas(std::max_align_t) ValueArena::Block {
  Block* next;
  std::size_t bytes;
  // Made for one large value alone: it goes when that value does.
  bool alone;

  [[nodiscard]] unsigned char* begin() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }
};

namespace {

// The counted wrapper adds its own table pointer and count.
static_assert(sizeof(ValueArena) + 2 * sizeof(void*) <= 1024, "the arena outgrew one small allocation");

bool within(const void* p, const void* begin, std::size_t bytes) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  return at >= first && at - first < bytes;
}

void* heap_allocate(std::size_t bytes, std::size_t align) {
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes, std::align_val_t(align));
  return ::operator new(bytes);
}

void heap_free(void* p, std::size_t bytes, std::size_t align) noexcept {
  if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(p, bytes, std::align_val_t(align));
  } else {
    ::operator delete(p, bytes);
  }
}

}  // namespace

ValueArena::Made ValueArena::make() {
  ValueArena* arena = nullptr;
  boost::json::storage_ptr storage = boost::json::make_shared_resource<ValueArena>(&arena);
  return {std::move(storage), arena};
}

ValueArena::Made ValueArena::make(std::size_t budget) {
  Made made = make();
  made.arena->budget_ = budget;
  return made;
}

ValueArena::ValueArena(ValueArena** self) noexcept : next_(inline_), end_(inline_ + kInlineBytes) { *self = this; }

ValueArena::~ValueArena() {
  while (blocks_ != nullptr) {
    Block* block = blocks_;
    blocks_ = block->next;
    ::operator delete(block, sizeof(Block) + block->bytes);
  }
}

void* ValueArena::do_allocate(std::size_t bytes, std::size_t align) {
  bytes = std::max<std::size_t>(bytes, 1);  // every allocation has an address of its own
  if (sealed_) return heap_allocate(bytes, align);
  if (bytes > budget_ - handed_out_) throw json::ValueBudgetExceeded(budget_);
  handed_out_ += bytes;
  const auto aligned = [align](unsigned char* p) {
    return (reinterpret_cast<std::uintptr_t>(p) + align - 1) & ~(std::uintptr_t(align) - 1);
  };
  auto at = aligned(next_);
  if (at + bytes > reinterpret_cast<std::uintptr_t>(end_)) {
    const std::size_t needed = bytes + align;
    // A large value (a long list's table) gets a block of its own, and the block in
    // use stays in use: what a block leaves unused is under a quarter of it.
    if (needed > next_block_bytes_ / 4) {
      Block* own = new_block(needed);
      own->alone = true;
      return reinterpret_cast<void*>(aligned(own->begin()));
    }
    Block* block = new_block(next_block_bytes_);
    // Grown to a bound: doubling without one would leave up to half of what a large
    // body's values hold taken but unused.
    next_block_bytes_ = std::min(next_block_bytes_ * 2, kLargestBlockBytes);
    next_ = block->begin();
    end_ = next_ + block->bytes;
    at = aligned(next_);
  }
  next_ = reinterpret_cast<unsigned char*>(at + bytes);
  return reinterpret_cast<void*>(at);
}

ValueArena::Block* ValueArena::new_block(std::size_t bytes) {
  if (growth_ != nullptr) growth_->admit(sizeof(Block) + bytes);
  auto* block = static_cast<Block*>(::operator new(sizeof(Block) + bytes));
  block->next = blocks_;
  block->bytes = bytes;
  block->alone = false;
  blocks_ = block;
  held_bytes_ += sizeof(Block) + bytes;
  return block;
}

void ValueArena::do_deallocate(void* p, std::size_t bytes, std::size_t align) {
  // A large value's block of its own goes back with the value: a long text
  // taken out of a record into the route's own string is not held twice.
  if (bytes >= kAloneGivenBackBytes && give_back_alone(p)) return;
  // Other memory of the arena goes back with the arena.
  if (!sealed_ || owns(p)) return;
  heap_free(p, std::max<std::size_t>(bytes, 1), align);
}

bool ValueArena::give_back_alone(const void* p) noexcept {
  for (Block** at = &blocks_; *at != nullptr; at = &(*at)->next) {
    Block* block = *at;
    if (!block->alone || !within(p, block->begin(), block->bytes)) continue;
    *at = block->next;
    held_bytes_ -= sizeof(Block) + block->bytes;
    ::operator delete(block, sizeof(Block) + block->bytes);
    return true;
  }
  return false;
}

bool ValueArena::owns(const void* p) const noexcept {
  if (within(p, inline_, kInlineBytes)) return true;
  for (Block* block = blocks_; block != nullptr; block = block->next) {
    if (within(p, block->begin(), block->bytes)) return true;
  }
  return false;
}

}  // namespace vesk::record
