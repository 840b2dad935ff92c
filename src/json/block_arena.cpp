#include "json/block_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace vesk::json {

// Precedes the bytes of each block.
struct alignas(std::max_align_t) BlockArena::Block {
  Block* next;
  std::size_t bytes;  // in all, this header included
  bool mapped;

  [[nodiscard]] unsigned char* begin() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }
  [[nodiscard]] unsigned char* end() noexcept { return reinterpret_cast<unsigned char*>(this) + bytes; }
};

namespace {

constexpr std::size_t kHuge = BlockArena::kMappedBlockBytes;
// A block of a value of its own is mapped from this size on: a long list's table faulted
// in page by page costs more than a huge page holding it and the room left over.
constexpr std::size_t kMappedFromBytes = kHuge / 4;

// `bytes` (a multiple of kHuge) of fresh memory starting on a huge page's boundary, where
// alone the kernel can place huge pages: a larger range is mapped and its ends cut off.
void* map_huge(std::size_t bytes) {
  void* const mapped = ::mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* const start = static_cast<unsigned char*>(mapped);
  auto* const aligned = reinterpret_cast<unsigned char*>(
      (reinterpret_cast<std::uintptr_t>(start) + kHuge - 1) & ~std::uintptr_t{kHuge - 1});
  if (aligned != start) ::munmap(start, static_cast<std::size_t>(aligned - start));
  ::munmap(aligned + bytes, static_cast<std::size_t>(start + kHuge - aligned));
  // Refused where the kernel has no huge pages: the block then faults page by page.
  ::madvise(aligned, bytes, MADV_HUGEPAGE);
  return aligned;
}

}  // namespace

BlockArena::~BlockArena() {
  while (blocks_ != nullptr) {
    Block* block = blocks_;
    blocks_ = block->next;
    if (block->mapped) {
      ::munmap(block, block->bytes);
    } else {
      ::operator delete(block, block->bytes);
    }
  }
}

void* BlockArena::do_allocate(std::size_t bytes, std::size_t align) {
  bytes = std::max<std::size_t>(bytes, 1);  // every allocation has an address of its own
  const auto aligned = [align](unsigned char* p) {
    return (reinterpret_cast<std::uintptr_t>(p) + align - 1) & ~(std::uintptr_t{align} - 1);
  };
  auto at = aligned(next_);
  if (next_ == nullptr || at + bytes > reinterpret_cast<std::uintptr_t>(end_)) {
    const std::size_t needed = bytes + align;
    // A large value gets a block of its own, and the block in use stays in use: what a
    // block leaves unused is under a quarter of it.
    if (needed > (next_block_bytes_ - sizeof(Block)) / 4) {
      Block* own = new_block(sizeof(Block) + needed);
      return reinterpret_cast<void*>(aligned(own->begin()));
    }
    Block* block = new_block(next_block_bytes_);
    // After the heap's largest block comes the first mapped one.
    next_block_bytes_ = next_block_bytes_ < kLargestHeapBlockBytes ? next_block_bytes_ * 2 : kHuge;
    next_ = block->begin();
    end_ = block->end();
    at = aligned(next_);
  }
  next_ = reinterpret_cast<unsigned char*>(at + bytes);
  return reinterpret_cast<void*>(at);
}

BlockArena::Block* BlockArena::new_block(std::size_t bytes) {
  const bool mapped = bytes >= kMappedFromBytes;
  if (mapped) bytes = (bytes + kHuge - 1) & ~(kHuge - 1);
  auto* block = static_cast<Block*>(mapped ? map_huge(bytes) : ::operator new(bytes));
  block->next = blocks_;
  block->bytes = bytes;
  block->mapped = mapped;
  blocks_ = block;
  return block;
}

}  // namespace vesk::json
