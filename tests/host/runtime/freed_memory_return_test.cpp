#include "host/runtime/freed_memory_return.hpp"

#include "fakes/comes_true.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <string_view>
#include <thread>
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
  constexpr std::size_t kBlock = 16 * 1024;  // below the mapping threshold: from an arena
  constexpr std::size_t kBlocks = 6144;      // 96 MiB
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), 1, kBlock);  // resident, not just reserved
  }
  for (std::size_t i = 0; i < kBlocks; i += 2) blocks[i].reset();
  const std::size_t before = FreedMemoryReturn::resident_bytes();
  ASSERT_GT(FreedMemoryReturn::free_in_arenas(), 32u * 1024 * 1024);

  // Each look here is a first look: nothing trimmed before it.
  FreedMemoryReturn::SinceTrim first;
  EXPECT_TRUE(FreedMemoryReturn::look(first, FreedMemoryReturn::kDefaultThresholdBytes));
  EXPECT_LT(FreedMemoryReturn::resident_bytes() + 32u * 1024 * 1024, before);
  // Little is free after the rest goes too and the heap shrinks from its top.
  blocks.clear();
  first = {};
  (void)FreedMemoryReturn::look(first, 0);
  first = {};
  EXPECT_FALSE(FreedMemoryReturn::look(first, FreedMemoryReturn::kDefaultThresholdBytes));
}

TEST(FreedMemoryReturn, LargeBlocksAreMappedApart) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own account";
  const FreedMemoryReturn returner(FreedMemoryReturn::kDefaultThresholdBytes, std::chrono::hours(1));
  // What earlier tests of this process left free in the arenas stays there.
  const std::size_t free_before = FreedMemoryReturn::free_in_arenas();
  // Once one large block is freed glibc would raise its threshold to its size
  // and carve smaller ones from an arena, where they stay once freed; with
  // the threshold fixed each is unmapped at once.
  for (const std::size_t mib : {32, 16, 24, 8}) {
    auto block = std::make_unique<char[]>(mib * 1024 * 1024);
    std::memset(block.get(), 1, mib * 1024 * 1024);
  }
  EXPECT_LT(FreedMemoryReturn::free_in_arenas(), free_before + 8u * 1024 * 1024);
}

// A burst of requests each bringing a 60 KiB body, read beside what each
// connection keeps for its next request: once the bodies are let go, none of
// their room stays behind in the arenas as holes between the kept blocks,
// resident until a trim.
TEST(FreedMemoryReturn, ABodysRoomLeavesNoHoleBetweenWhatConnectionsKeep) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own account";
  const FreedMemoryReturn returner(FreedMemoryReturn::kDefaultThresholdBytes, std::chrono::hours(1));
  constexpr std::size_t kBody = 60 * 1024;
  constexpr std::size_t kKept = 2 * 1024;
  constexpr std::size_t kConnections = 512;  // 30 MiB of bodies
  const std::size_t free_before = FreedMemoryReturn::free_in_arenas();
  std::vector<std::unique_ptr<char[]>> bodies;
  std::vector<std::unique_ptr<char[]>> kept;
  for (std::size_t i = 0; i < kConnections; ++i) {
    bodies.emplace_back(new char[kBody]);
    std::memset(bodies.back().get(), 1, kBody);
    kept.emplace_back(new char[kKept]);
    std::memset(kept.back().get(), 1, kKept);
  }
  bodies.clear();
  EXPECT_LT(FreedMemoryReturn::free_in_arenas(), free_before + 4u * 1024 * 1024)
      << "the bodies' room stayed in the arenas";
}

// A look trims when the arenas hold much free and some of it may be resident
// again (a trim leaves the free count as it was, so the count alone would trim
// at every look), and not while a burst is still moving memory.
TEST(FreedMemoryReturn, ALookTrimsWhatCameBackIntoUseSinceTheLastTrim) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kThreshold = 16 * kMiB;
  using Look = FreedMemoryReturn::Look;
  using SinceTrim = FreedMemoryReturn::SinceTrim;
  struct Case {
    const char* what;
    Look now;
    SinceTrim since;
    bool trims;
  };
  const Case cases[] = {
      {"little free, however large the process", {500 * kMiB, 10 * kMiB}, {0, 0}, false},
      {"the first look after a burst", {200 * kMiB, 40 * kMiB}, {0, 0}, true},
      {"nothing changed since the trim", {100 * kMiB, 40 * kMiB}, {100 * kMiB, 40 * kMiB}, false},
      {"a little freed since the trim", {100 * kMiB, 45 * kMiB}, {100 * kMiB, 40 * kMiB}, false},
      {"the process grew past what the trim left", {120 * kMiB, 40 * kMiB}, {100 * kMiB, 40 * kMiB}, true},
      {"connections closed at a size reached before", {100 * kMiB, 140 * kMiB}, {100 * kMiB, 40 * kMiB}, true},
      {"free memory was taken up and freed again", {104 * kMiB, 40 * kMiB}, {100 * kMiB, 10 * kMiB}, true},
      {"much freed, but under the threshold in all", {100 * kMiB, 15 * kMiB}, {100 * kMiB, 0}, false},
      // The look before tells a burst under way from one that is over.
      {"a burst over: nothing moved since the look before",
       {100 * kMiB, 140 * kMiB},
       {100 * kMiB, 40 * kMiB, {100 * kMiB, 141 * kMiB}},
       true},
      {"a burst freeing as its connections close", {100 * kMiB, 140 * kMiB}, {100 * kMiB, 40 * kMiB, {100 * kMiB, 90 * kMiB}},
       false},
      {"a burst taking free memory up again", {100 * kMiB, 40 * kMiB}, {100 * kMiB, 10 * kMiB, {100 * kMiB, 90 * kMiB}},
       false},
      {"a burst growing the process", {160 * kMiB, 40 * kMiB}, {100 * kMiB, 40 * kMiB, {130 * kMiB, 40 * kMiB}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FreedMemoryReturn::trim_due(c.now, c.since, kThreshold), c.trims);
  }
}

// What a thread frees at the top of its own arena goes back: no trim ever
// touches that top (malloc_trim gives back the main heap's top and free
// pages inside the arenas), only a free in that arena past the allocator's
// trim threshold, so that threshold is what each carrier keeps after a
// burst of pieces below the mapping threshold.
TEST(FreedMemoryReturn, WhatAThreadFreesAtItsArenasTopGoesBack) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own account";
  using vesk::testing::comes_true;
  constexpr std::size_t kMiB = 1024 * 1024;
  const FreedMemoryReturn returner(FreedMemoryReturn::kDefaultThresholdBytes, std::chrono::milliseconds(1));
  const std::size_t before = FreedMemoryReturn::resident_bytes();
  std::thread([] {
    constexpr std::size_t kBlock = 16 * 1024;  // below the mapping threshold: from the thread's arena
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(768);  // 12 MiB
    for (std::size_t i = 0; i < 768; ++i) {
      blocks.emplace_back(new char[kBlock]);
      std::memset(blocks.back().get(), 1, kBlock);
    }
  }).join();
  EXPECT_TRUE(comes_true([&] { return FreedMemoryReturn::resident_bytes() < before + 4 * kMiB; }))
      << "the thread's arena kept " << (FreedMemoryReturn::resident_bytes() - before) / kMiB << " MiB";
}

// Connections opened in a burst hold many small blocks; a look trims while
// they are open (the burst's other frees leave holes), and once they close,
// what they held goes back at a later look too, though the process is no
// larger than when it last trimmed. A look amid the frees waits for them to
// end. The looks are made here, each as the looking thread makes it, so what
// they find does not hang on when that thread gets a core (on a loaded
// machine, later than a test's minute of waiting).
TEST(FreedMemoryReturn, WhatABurstHeldGoesBackAfterATrimDuringTheBurst) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own account";
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kThreshold = FreedMemoryReturn::kDefaultThresholdBytes;
  const FreedMemoryReturn returner(kThreshold, std::chrono::hours(1));
  constexpr std::size_t kBlock = 10 * 1024;
  constexpr std::size_t kBlocks = 12 * 1024;  // 120 MiB
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), 1, kBlock);
  }
  // Held past the burst, so its memory cannot shrink from the heap's top.
  auto pin = std::make_unique<char[]>(kBlock);
  std::memset(pin.get(), 1, kBlock);
  const std::size_t at_peak = FreedMemoryReturn::resident_bytes();
  FreedMemoryReturn::SinceTrim since;
  (void)FreedMemoryReturn::look(since, kThreshold);  // the look before the frees
  // Three blocks of four freed (90 MiB), one still held by an open connection.
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % 4 != 3) blocks[i].reset();
  }
  EXPECT_FALSE(FreedMemoryReturn::look(since, kThreshold)) << "a trim amid the frees";
  ASSERT_TRUE(FreedMemoryReturn::look(since, kThreshold)) << "no trim once the frees ended";
  const std::size_t after_first_trim = FreedMemoryReturn::resident_bytes();
  ASSERT_LT(after_first_trim + 60 * kMiB, at_peak)
      << "the holes of the burst were not returned: " << (after_first_trim / kMiB) << " MiB of " << (at_peak / kMiB)
      << " MiB at the peak, " << (FreedMemoryReturn::free_in_arenas() / kMiB) << " MiB free";
  blocks.clear();  // 30 MiB
  EXPECT_FALSE(FreedMemoryReturn::look(since, kThreshold)) << "a trim amid the frees";
  EXPECT_TRUE(FreedMemoryReturn::look(since, kThreshold)) << "no trim once the connections closed";
  EXPECT_LT(FreedMemoryReturn::resident_bytes() + 20 * kMiB, after_first_trim)
      << "what the closed connections held stayed: " << (FreedMemoryReturn::resident_bytes() / kMiB) << " MiB of "
      << (after_first_trim / kMiB) << " MiB after the first trim";
}

// The allocator's arenas, as malloc_info lists them.
std::size_t arenas_in_use() {
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* out = ::open_memstream(&text, &length);
  if (out == nullptr) return 0;
  (void)::malloc_info(0, out);
  std::fclose(out);
  std::size_t arenas = 0;
  for (std::string_view rest(text, length); rest.find("<heap nr=") != std::string_view::npos;
       rest.remove_prefix(rest.find("<heap nr=") + 1)) {
    ++arenas;
  }
  std::free(text);
  return arenas;
}

// In a process of its own, made before any thread allocates (as the server
// makes it): sixteen threads allocating at once, each into an arena of its
// own by default, share the few the returner allows.
void threads_share_few_arenas() {
  const FreedMemoryReturn returner(FreedMemoryReturn::kDefaultThresholdBytes, std::chrono::hours(1));
  constexpr std::size_t kThreads = 16;
  std::latch all_hold(kThreads);
  std::latch done(1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      const auto block = std::make_unique<char[]>(64 * 1024);
      std::memset(block.get(), 1, 64 * 1024);
      all_hold.count_down();
      done.wait();
    });
  }
  all_hold.wait();
  const std::size_t arenas = arenas_in_use();
  done.count_down();
  for (auto& thread : threads) thread.join();
  const std::size_t allowed = FreedMemoryReturn::arenas_for(std::thread::hardware_concurrency());
  std::fprintf(stderr, "%zu arenas, %zu allowed\n", arenas, allowed);
  std::_Exit(arenas >= 1 && arenas <= allowed ? 0 : 1);
}

TEST(FreedMemoryReturn, ThreadsShareAFewArenas) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own account";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(threads_share_few_arenas(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk::host::runtime
