// What an answer parsed into an arena takes from the heap on its way through the filters
// and the field selection, counted by replacing the program's operator new; and what a
// large field selection keeps of the allocator's memory, read from the allocator. Every
// part of the answer belongs to the arena, which takes a few large blocks however many
// items there are; a single item copied out of it (into the default storage, say) costs
// blocks of its own, so the count grows with the items.

#include "fakes/counted_heap.hpp"
#include "filter/filter_items.hpp"
#include "filter_test_support.hpp"
#include "json/block_arena.hpp"
#include "json/functions.hpp"
#include "json/json.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::filter {
namespace {

namespace heap = fakes::counted_heap;

using testing::make_filters;

constexpr int kArenaItems = 4000;

// Items with a text long enough to need a block of its own outside the arena, an object
// and an array inside, as service answers have.
std::string arena_answer_text(int items = kArenaItems) {
  std::string text = "[";
  for (int i = 0; i < items; ++i) {
    if (i != 0) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"status":")" + (i % 2 == 0 ? "open" : "closed") +
            R"(","title":"an issue title long enough to be stored apart )" + std::to_string(i) +
            R"(","owner":{"name":"user)" + std::to_string(i % 50) + R"(","age":)" + std::to_string(i % 90) +
            R"(},"labels":[{"name":"bug"},{"name":"ui"}],"created_at":"2024-0)" + std::to_string(1 + i % 9) +
            R"(-15T10:00:00Z"})";
  }
  return text + "]";
}

struct AllocationCase {
  const char* name;
  const char* filters;
  std::size_t kept;  // items left
};

TEST(ArenaAllocations, AnAnswerInAnArenaStaysThereThroughTheFilters) {
  const AllocationCase cases[] = {
      {"regular filters", R"([{"type": "string", "field_name": "status", "value": "open"},
                              {"type": "number_range", "field_name": "owner.age", "from_value": 18, "to_value": 65}])",
       0},
      {"date range", R"([{"type": "date_range", "field_name": "created_at", "from_date": "2024-03-01",
                          "to_date": "2024-06-30T23:59:59Z"}])",
       0},
      {"root filter", R"([{"type": "string", "root": "labels", "field_name": "name", "value": "bug"}])", kArenaItems},
  };
  const std::string text = arena_answer_text();
  // A copy of every item would take at least one block per item.
  constexpr std::size_t kBound = kArenaItems / 20;
  for (const AllocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto filters = make_filters(c.filters);
    boost::json::monotonic_resource arena;
    const boost::json::storage_ptr storage(&arena);

    const std::size_t before_parse = heap::allocations.load();
    json::Value items = json::parse(text, storage);
    const std::size_t parsing = heap::allocations.load() - before_parse;
    EXPECT_LT(parsing, kBound);
    EXPECT_EQ(items.storage().get(), &arena);

    const std::size_t before_filters = heap::allocations.load();
    json::Value kept = filter_items_by_custom_fields(std::move(items), filters);
    const std::size_t filtering = heap::allocations.load() - before_filters;
    EXPECT_LT(filtering, kBound);
    EXPECT_EQ(kept.storage().get(), &arena);
    ASSERT_TRUE(kept.is_array());
    if (c.kept != 0) {
      EXPECT_EQ(kept.as_array().size(), c.kept);
    }
    EXPECT_GT(kept.as_array().size(), 0u);
  }
}

// jemalloc's control call, found in the program when it runs on jemalloc (not in the
// sanitizer builds), null otherwise.
extern "C" [[gnu::weak]] int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value,
                                     std::size_t new_size);

// An arena's figure, in pages, as of now.
std::size_t arena_pages(unsigned arena, const char* figure) {
  std::uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  EXPECT_EQ(mallctl("epoch", &epoch, &size, &epoch, size), 0);
  const std::string name = "stats.arenas." + std::to_string(arena) + "." + figure;
  std::size_t pages = 0;
  size = sizeof(pages);
  EXPECT_EQ(mallctl(name.c_str(), &pages, &size, nullptr, 0), 0) << name;
  return pages;
}

void set_dirty_decay(unsigned arena, ssize_t ms) {
  const std::string name = "arena." + std::to_string(arena) + ".dirty_decay_ms";
  ASSERT_EQ(mallctl(name.c_str(), nullptr, nullptr, &ms, sizeof(ms)), 0);
}

long faults_of_this_thread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// A large selection writes tens of MiB. Freed to the process's own arenas, its blocks
// joined into ranges of 8 MiB and more, which jemalloc gives back to the kernel at once,
// so every selection faulted its pages in anew, page by page, which took longer than the
// selection. Its blocks' arena keeps them for the next selection, and gives back for good
// (not lazily, counted resident) what decays. The arena's decay time is set here to an
// hour and then to nothing, so no figure depends on how long the steps take; and the
// allocator's purging threads stop meanwhile: they give back pages by their own clock,
// and once a case before this one had used the arena on another thread, they now and
// then gave back part of its pages between two selections.
TEST(ArenaAllocations, ALargeFieldSelectionsBlocksAreKeptForTheNextAndGivenBackForGood) {
  if (mallctl == nullptr) GTEST_SKIP() << "the program does not run on jemalloc";
  bool purging_threads = false;
  std::size_t flag_size = sizeof(purging_threads);
  ASSERT_EQ(mallctl("background_thread", &purging_threads, &flag_size, nullptr, 0), 0);
  bool off = false;
  ASSERT_EQ(mallctl("background_thread", nullptr, nullptr, &off, sizeof(off)), 0);
  const std::vector<std::string> fields{"id", "title", "owner.name", "labels.name"};
  constexpr int kItems = 100000;
  const json::Value items = json::parse(arena_answer_text(kItems));
  const std::optional<unsigned> arena = json::BlockArena::allocator_arena();
  ASSERT_TRUE(arena.has_value());
  ssize_t decay_before = 0;
  std::size_t size = sizeof(decay_before);
  const std::string decay = "arena." + std::to_string(*arena) + ".dirty_decay_ms";
  ASSERT_EQ(mallctl(decay.c_str(), &decay_before, &size, nullptr, 0), 0);
  set_dirty_decay(*arena, 3600 * 1000);

  std::size_t held = 0;
  {
    const json::Value selected = json::filter_json(items, fields);
    ASSERT_EQ(selected.as_array().size(), std::size_t{kItems});
    EXPECT_EQ(json::dump(selected.as_array()[kItems - 1]),
              R"({"id":99999,"title":"an issue title long enough to be stored apart 99999",)"
              R"("owner":{"name":"user49"},"labels":[{"name":"bug"},{"name":"ui"}]})");
    held = arena_pages(*arena, "pactive");
  }
  ASSERT_GT(held * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), std::size_t{8} << 20);  // past the size jemalloc would give back at once
  EXPECT_GE(arena_pages(*arena, "pdirty"), held * 9 / 10);

  // Selections one after another, as a busy server makes them.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const long faults_before = faults_of_this_thread();
    {
      const json::Value again = json::filter_json(items, fields);
      EXPECT_LT(faults_of_this_thread() - faults_before, static_cast<long>(held / 10));
    }
    EXPECT_GE(arena_pages(*arena, "pdirty"), held * 9 / 10);
  }

  set_dirty_decay(*arena, 0);  // what has decayed goes back now
  EXPECT_EQ(arena_pages(*arena, "pdirty"), 0U);
  EXPECT_EQ(arena_pages(*arena, "pmuzzy"), 0U);
  set_dirty_decay(*arena, decay_before);
  EXPECT_EQ(mallctl("background_thread", nullptr, nullptr, &purging_threads, sizeof(purging_threads)), 0);
}

}  // namespace
}  // namespace vesk::filter
