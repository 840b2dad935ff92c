// What parsed values may take for the length of their text.

#include "json/json.hpp"
#include "json/value_budget.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::json {
namespace {

std::string long_list(const std::string& open, const std::string& item, const std::string& close) {
  std::string text = open + item;
  while (text.size() < (4u << 20)) text += "," + item;
  return text + close;
}

struct BudgetCase {
  const char* name;
  std::string text;
};

// The budget a text's length gives is a true bound: the densest shapes there are
// (measured here) all fit in it, so no body is refused for its shape, and an arena
// given less stops the parse once it has handed out what it was given.
TEST(ValueBudget, ValuesMayTakeWhatTheTextsLengthAllowsNoMore) {
  std::string rows = "[";
  for (int i = 0; rows.size() < (4u << 20); ++i) rows += R"({"id":)" + std::to_string(i % 100) + R"(,"ok":true},)";
  rows.back() = ']';
  std::string deepest = std::string(kMaxDepth - 1, '[') + "0" + std::string(kMaxDepth - 1, ']');
  const BudgetCase densest[] = {
      {"rows of small objects", rows},
      {"numbers", long_list("[", "0", "]")},
      {"rows of pairs", long_list("[", "[1,2]", "]")},
      {"rows of one", long_list("[", "[1]", "]")},
      {"nested singletons", long_list("[", "[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]]", "]")},
      {"objects of one empty key", long_list("[", R"({"":[0]})", "]")},
      {"objects nested in objects", long_list("[", R"({"":{"":{"":{"":0}}}})", "]")},
      {"empty containers", long_list("[", "[[],{}]", "]")},
      {"short strings", long_list("[", R"("")", "]")},
      {"long strings", long_list("[", '"' + std::string(1000, 's') + '"', "]")},
      {"nested as deep as may be", deepest},
  };
  for (const BudgetCase& c : densest) {
    SCOPED_TRACE(c.name);
    BudgetedArena arena(value_budget(c.text.size()));
    EXPECT_NO_THROW((void)parse(c.text, &arena));
    EXPECT_GT(arena.used(), c.text.size());
    // The bound is near the densest shape, not far above every one.
    if (c.text.size() > (1u << 20)) {
      EXPECT_LE(arena.used(), c.text.size() * kValueBytesPerTextByte);
    }

    const std::size_t short_of_it = arena.used() / 2;
    BudgetedArena smaller(short_of_it);
    try {
      (void)parse(c.text, &smaller);
      ADD_FAILURE() << "parsed, taking " << smaller.used() << " bytes";
    } catch (const ValueBudgetExceeded& e) {
      EXPECT_EQ(e.budget(), short_of_it);
      EXPECT_EQ(e.what(), "the parsed values would take more than " + std::to_string(e.budget()) + " bytes");
    }
    EXPECT_LE(smaller.used(), short_of_it);
  }
}

// A parsed value shared with the work that follows keeps growing in its arena once
// the budget is lifted: the arena reached through make() is the one the storage
// allocates from, so lifting its budget and reading its use touch nothing else.
TEST(ValueBudget, ASharedArenaGrowsPastItsLiftedBudget) {
  const std::string text = R"({"arguments":{"owner":"octo","repo":"api"}})";
  const BudgetedArena::Made lifted = BudgetedArena::make(value_budget(text.size()));
  Value value = parse(text, lifted.storage);
  lifted.arena->lift_budget();
  const std::size_t parsed = lifted.arena->used();
  Object& arguments = value.as_object()["arguments"].as_object();
  for (int i = 0; i < 20000; ++i) arguments.emplace("key " + std::to_string(i), std::string(40, 'v'));
  EXPECT_EQ(value.storage().get(), lifted.storage.get());
  EXPECT_GT(lifted.arena->used(), parsed + 20000 * 40);
  EXPECT_EQ(arguments.at("key 19999").as_string(), std::string(40, 'v'));
}

}  // namespace
}  // namespace vesk::json
