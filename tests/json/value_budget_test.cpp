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

// A parse into a budgeted arena counts what its values take: ordinary documents (the
// long list of small objects a data table is sent as, and the densest flat list) stay
// inside the budget their length gives, and text of containers nested with nothing
// else in them, which asks for more per byte, is refused once the arena has handed out
// its budget.
TEST(ValueBudget, ValuesMayTakeWhatTheTextsLengthAllowsNoMore) {
  std::string rows = "[";
  for (int i = 0; rows.size() < (4u << 20); ++i) rows += R"({"id":)" + std::to_string(i % 100) + R"(,"ok":true},)";
  rows.back() = ']';
  const BudgetCase fitting[] = {
      {"rows of small objects", rows},
      {"numbers", long_list("[", "0", "]")},
      {"pairs", long_list("[", "[1.5,2.5]", "]")},
      {"long strings", long_list("[", '"' + std::string(1000, 's') + '"', "]")},
  };
  for (const BudgetCase& c : fitting) {
    SCOPED_TRACE(c.name);
    BudgetedArena arena(value_budget(c.text.size()));
    EXPECT_NO_THROW((void)parse(c.text, &arena));
    EXPECT_GT(arena.used(), c.text.size());
  }

  const BudgetCase refused[] = {
      {"nested singletons", long_list("[", "[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]]", "]")},
      {"objects of one empty key", long_list("[", R"({"":[0]})", "]")},
  };
  for (const BudgetCase& c : refused) {
    SCOPED_TRACE(c.name);
    BudgetedArena arena(value_budget(c.text.size()));
    try {
      (void)parse(c.text, &arena);
      ADD_FAILURE() << "parsed, taking " << arena.used() << " bytes for " << c.text.size();
    } catch (const ValueBudgetExceeded& e) {
      EXPECT_EQ(e.budget(), value_budget(c.text.size()));
      EXPECT_EQ(e.what(), "the parsed values would take more than " + std::to_string(e.budget()) + " bytes");
    }
    EXPECT_LE(arena.used(), value_budget(c.text.size()));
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
