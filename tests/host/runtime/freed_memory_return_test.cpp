#include "host/runtime/freed_memory_return.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace vesk::host::runtime {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

// A burst leaves the heap in holes: every other block freed, each neighbour
// still held, so neither glibc's own trim of the heap's top nor coalescing
// gives anything back.
TEST(FreedMemoryReturn, BurstLeftInHolesIsReturnedOnce) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own account";
  const FreedMemoryReturn returner(FreedMemoryReturn::kDefaultThresholdBytes, std::chrono::hours(1));
  constexpr std::size_t kBlock = 64 * 1024;
  constexpr std::size_t kBlocks = 1536;  // 96 MiB
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), 1, kBlock);  // resident, not just reserved
  }
  for (std::size_t i = 0; i < kBlocks; i += 2) blocks[i].reset();
  const std::size_t before = FreedMemoryReturn::resident_bytes();
  ASSERT_GT(FreedMemoryReturn::free_in_arenas(), 32u * 1024 * 1024);

  EXPECT_TRUE(FreedMemoryReturn::return_if_above(FreedMemoryReturn::kDefaultThresholdBytes));
  EXPECT_LT(FreedMemoryReturn::resident_bytes() + 32u * 1024 * 1024, before);
  // Little is free after the rest goes too and the heap shrinks from its top.
  blocks.clear();
  (void)FreedMemoryReturn::return_if_above(0);
  EXPECT_FALSE(FreedMemoryReturn::return_if_above(FreedMemoryReturn::kDefaultThresholdBytes));
}

TEST(FreedMemoryReturn, LargeBlocksAreMappedApart) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own account";
  const FreedMemoryReturn returner(FreedMemoryReturn::kDefaultThresholdBytes, std::chrono::hours(1));
  // Once one large block is freed glibc would raise its threshold to its size
  // and carve smaller ones from an arena, where they stay once freed; with
  // the threshold fixed each is unmapped at once.
  for (const std::size_t mib : {32, 16, 24, 8}) {
    auto block = std::make_unique<char[]>(mib * 1024 * 1024);
    std::memset(block.get(), 1, mib * 1024 * 1024);
  }
  EXPECT_LT(FreedMemoryReturn::free_in_arenas(), 8u * 1024 * 1024);
}

}  // namespace
}  // namespace vesk::host::runtime
