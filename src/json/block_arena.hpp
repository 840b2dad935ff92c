#pragma once
// Memory for values made together and freed together, such as a field selection: handed
// out by bumping a pointer through blocks, and given back all at once when the arena goes.
//
// The first blocks come from the heap and grow from 4 KiB to 256 KiB, so a small answer
// costs a block or two. Past that the answer is large, and its blocks are 2 MiB mappings
// of their own, asked to be backed by huge pages, unmapped when the arena goes. Fresh
// memory costs a page fault per page first written, and the heap does not spare a large
// answer those: it gives pages freed in a steady stream of alike answers back to the
// kernel about as soon as they are freed, whatever its decay time, so every answer faults
// its pages in anew, which took three times as long as building it. A huge page is one
// fault for 2 MiB. (Where the kernel gives no huge pages, a block faults page by page, as
// the heap's would.) A value larger than a quarter of the next block (a long list's table)
// gets a block of its own, mapped in the same way from 512 KiB on.

#include <boost/json/memory_resource.hpp>

#include <cstddef>

namespace vesk::json {

class BlockArena final : public boost::json::memory_resource {
 public:
  BlockArena() noexcept = default;
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;
  ~BlockArena() override;

  // The size of a huge page, and of every block past the heap's.
  static constexpr std::size_t kMappedBlockBytes = std::size_t{2} << 20;

 private:
  struct Block;

  void* do_allocate(std::size_t bytes, std::size_t align) override;
  // What the arena hands out goes back with the arena.
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
  // A block of at least `bytes` in all, headers included, in the list freed with the arena.
  Block* new_block(std::size_t bytes);

  // Heap blocks are powers of two with their header inside them, so each is one of the
  // heap's own sizes and takes nothing more from it.
  static constexpr std::size_t kFirstBlockBytes = 4096;
  static constexpr std::size_t kLargestHeapBlockBytes = std::size_t{256} << 10;

  unsigned char* next_ = nullptr;
  unsigned char* end_ = nullptr;
  Block* blocks_ = nullptr;
  std::size_t next_block_bytes_ = kFirstBlockBytes;
};

}  // namespace vesk::json
