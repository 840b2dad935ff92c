// What an answer parsed into an arena takes from the heap on its way through the filters
// and the field selection, counted by replacing the program's operator new. Every part of
// the answer belongs to the arena, which takes a few large blocks however many items there
// are; a single item copied out of it (into the default storage, say) costs blocks of its
// own, so the count grows with the items.

#include "fakes/counted_heap.hpp"
#include "filter/filter_items.hpp"
#include "filter_test_support.hpp"
#include "json/functions.hpp"
#include "json/json.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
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

// Where the kernel keeps huge pages for memory asked to have them ("madvise" or "always").
bool huge_pages_offered() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string text;
  std::getline(setting, text);
  return text.find("[madvise]") != std::string::npos || text.find("[always]") != std::string::npos;
}

// Whether the mapping holding `p` may be backed by huge pages, as the kernel tells it.
bool in_huge_page_memory(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream maps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = at >= begin && at < end;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      return line.find('1') != std::string::npos;
    }
  }
  return false;
}

// A large selection is fresh memory written once: taken from the heap it faulted in every
// 4 KiB page, each time, since the heap gives such pages back to the kernel as soon as they
// are freed; that took three times as long as the selection itself. Past its first 512 KiB
// it lies in memory the kernel may back with huge pages, one fault for 2 MiB; a small one
// stays on the heap.
TEST(ArenaAllocations, ALargeFieldSelectionLiesInHugePageMemory) {
  if (!huge_pages_offered()) GTEST_SKIP() << "the kernel offers no huge pages here";
  const std::vector<std::string> fields{"id", "title", "owner.name", "labels.name"};
  constexpr int kItems = 40000;
  const json::Value items = json::parse(arena_answer_text(kItems));
  const json::Value selected = json::filter_json(items, fields);
  ASSERT_EQ(selected.as_array().size(), std::size_t{kItems});
  const json::Object& last = selected.as_array()[kItems - 1].as_object();
  EXPECT_EQ(json::dump(last), R"({"id":39999,"title":"an issue title long enough to be stored apart 39999",)"
                              R"("owner":{"name":"user49"},"labels":[{"name":"bug"},{"name":"ui"}]})");
  EXPECT_TRUE(in_huge_page_memory(last.begin()));

  const json::Value small = json::parse(arena_answer_text(10));
  const json::Value small_selected = json::filter_json(small, fields);
  EXPECT_FALSE(in_huge_page_memory(small_selected.as_array()[9].as_object().begin()));
}

}  // namespace
}  // namespace vesk::filter
