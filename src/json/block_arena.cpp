#include "json/block_arena.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#ifdef VESK_WITH_JEMALLOC
#include <jemalloc/jemalloc.h>
#endif

namespace vesk::json {

// Precedes the bytes of each block.
struct alignas(std::max_align_t) BlockArena::Block {
  Block* next;
  std::size_t bytes;  // in all, this header included

  [[nodiscard]] unsigned char* begin() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }
  [[nodiscard]] unsigned char* end() noexcept { return reinterpret_cast<unsigned char*>(this) + bytes; }
};

namespace {

// Where the blocks come from: the flags that name the blocks' arena to mallocx and
// sdallocx, or none (0), for operator new.
struct BlockSource {
  int flags = 0;
  std::optional<unsigned> arena;
};

#ifdef VESK_WITH_JEMALLOC
// Made once. The arena maps, splits and joins memory as jemalloc's default arenas do, but
// has no lazy purge (MADV_FREE): what decays is given back for good, where a lazily freed
// page would count resident until the kernel wants it. Its muzzy decay time of -1 ("never")
// is what keeps jemalloc from giving back at once a freed range of 8 MiB or more, which it
// does only where both decay times are set; no page ever becomes muzzy here, as nothing is
// purged lazily. No thread's cache sits in front of it: the blocks are too large for one to
// keep.
//
// Its blocks are kept unused for about ten seconds, where the process's arenas keep theirs
// about one: selections come with pauses between them (a caller reading one answer before
// asking the next), and at one second a pause of two gave back a large selection's pages,
// so the next faulted them in again, several times its own time. jemalloc gives back
// freed pages by their age in time, not by selections, so a selection made soon after
// a pause lost part of its pages even while it was being made.
constexpr ssize_t kKeptMs = 10000;

BlockSource make_block_source() noexcept {
  static extent_hooks_t hooks{};
  extent_hooks_t* defaults = nullptr;
  std::size_t size = sizeof(defaults);
  if (::mallctl("arena.0.extent_hooks", &defaults, &size, nullptr, 0) != 0 || defaults == nullptr) return {};
  hooks = *defaults;
  hooks.purge_lazy = nullptr;
  extent_hooks_t* own = &hooks;
  unsigned index = 0;
  size = sizeof(index);
  if (::mallctl("arenas.create", &index, &size, &own, sizeof(own)) != 0) return {};
  ssize_t never = -1;
  const std::string muzzy = "arena." + std::to_string(index) + ".muzzy_decay_ms";
  if (::mallctl(muzzy.c_str(), nullptr, nullptr, &never, sizeof(never)) != 0) return {};
  ssize_t kept = kKeptMs;
  const std::string dirty = "arena." + std::to_string(index) + ".dirty_decay_ms";
  if (::mallctl(dirty.c_str(), nullptr, nullptr, &kept, sizeof(kept)) != 0) return {};
  return {MALLOCX_ARENA(index) | MALLOCX_TCACHE_NONE, index};
}
#else
BlockSource make_block_source() noexcept { return {}; }
#endif

const BlockSource& block_source() noexcept {
  static const BlockSource source = make_block_source();
  return source;
}

void* take_block(std::size_t bytes) {
#ifdef VESK_WITH_JEMALLOC
  if (const int flags = block_source().flags; flags != 0) {
    void* block = ::mallocx(bytes, flags);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
#endif
  return ::operator new(bytes);
}

void give_back_block(void* block, std::size_t bytes) noexcept {
#ifdef VESK_WITH_JEMALLOC
  if (const int flags = block_source().flags; flags != 0) {
    ::sdallocx(block, bytes, flags);
    return;
  }
#endif
  ::operator delete(block, bytes);
}

}  // namespace

std::optional<unsigned> BlockArena::allocator_arena() noexcept { return block_source().arena; }

BlockArena::~BlockArena() {
  while (blocks_ != nullptr) {
    Block* block = blocks_;
    blocks_ = block->next;
    give_back_block(block, block->bytes);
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
    next_block_bytes_ = std::min(next_block_bytes_ * 2, kLargestBlockBytes);
    next_ = block->begin();
    end_ = block->end();
    at = aligned(next_);
  }
  next_ = reinterpret_cast<unsigned char*>(at + bytes);
  return reinterpret_cast<void*>(at);
}

BlockArena::Block* BlockArena::new_block(std::size_t bytes) {
  auto* block = static_cast<Block*>(take_block(bytes));
  block->next = blocks_;
  block->bytes = bytes;
  blocks_ = block;
  return block;
}

}  // namespace vesk::json
