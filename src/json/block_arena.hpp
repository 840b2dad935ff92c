#pragma once
// Memory for values made together and freed together, such as a field selection: handed
// out by bumping a pointer through blocks, and given back all at once when the arena goes.
//
// The blocks grow from 4 KiB to 2 MiB, so a small answer costs a block or two, and a value
// larger than a quarter of the next block (a long list's table) gets a block of its own.
// They come from an allocator arena kept for these blocks alone, which holds a freed block
// for the next selection to reuse: a large selection writes tens of MiB, and memory fresh
// from the kernel costs a page fault per page first written, which took longer than the
// selection itself. The process's own arenas would not keep them: jemalloc joins freed
// neighbours into one range and gives any range of 8 MiB or more back to the kernel at
// once, whatever its decay time, so each large selection faulted its pages in anew. The
// blocks' arena keeps what is freed until unused for about ten seconds (the process's
// arenas: about one, host/runtime/allocator.hpp), then gives it back for good. Without
// jemalloc (the sanitizer builds) the blocks come from operator new.

#include <boost/json/memory_resource.hpp>

#include <cstddef>
#include <optional>

namespace vesk::json {

class BlockArena final : public boost::json::memory_resource {
 public:
  BlockArena() noexcept = default;
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  ~BlockArena() override;

  // The largest of the growing blocks.
  static constexpr std::size_t kLargestBlockBytes = std::size_t{2} << 20;

  // The allocator's index of the arena the blocks come from, made at first use; empty
  // without jemalloc, or where it refused to make one (the blocks then come from operator
  // new). For tests and measurements that read the arena's figures.
  [[nodiscard]] static std::optional<unsigned> allocator_arena() noexcept;

 private:
  struct Block;

  void* do_allocate(std::size_t bytes, std::size_t align) override;
  // What the arena hands out goes back with the arena.
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
  // A block of at least `bytes` in all, its header included, in the list freed with the arena.
  Block* new_block(std::size_t bytes);

  // Blocks are powers of two with their header inside them, so each is one of the
  // allocator's own sizes and takes nothing more from it.
  static constexpr std::size_t kFirstBlockBytes = 4096;

  unsigned char* next_ = nullptr;
  unsigned char* end_ = nullptr;
  Block* blocks_ = nullptr;
  std::size_t next_block_bytes_ = kFirstBlockBytes;
};

}  // namespace vesk::json
