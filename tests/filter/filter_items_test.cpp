#include "filter/filter_items.hpp"
#include "filter_test_support.hpp"
#include "host/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::filter {
namespace {

using testing::make_filters;

struct ItemCase {
  const char* name;
  const char* items;
  const char* filters;
  const char* expected;
};

constexpr ItemCase kItemCases[] = {
    {"no filters leave anything unchanged", R"([{"a": 1}, "x"])", "[]", R"([{"a": 1}, "x"])"},
    {"text is never filtered", R"("johndoe")", R"([{"type": "string", "field_name": "a", "value": "b"}])",
     R"("johndoe")"},
    {"null is never filtered", "null", R"([{"type": "string", "field_name": "a", "value": "b"}])", "null"},
    {"empty array", "[]", R"([{"type": "string", "field_name": "a", "value": "b"}])", "[]"},
    {"regular filter keeps matching items in order",
     R"([{"creator": "johndoe", "status": "open"}, {"creator": "john", "status": "closed"}, {"creator": "JohnDoe"}])",
     R"([{"type": "string", "field_name": "creator", "value": "johndoe"}])",
     R"([{"creator": "johndoe", "status": "open"}, {"creator": "JohnDoe"}])"},
    {"regular filters all have to pass",
     R"([{"a": "x", "n": 1}, {"a": "x", "n": 2}, {"a": "y", "n": 1}])",
     R"([{"type": "string", "field_name": "a", "value": "x"}, {"type": "number", "field_name": "n", "value": 1}])",
     R"([{"a": "x", "n": 1}])"},
    {"a single object is never judged by regular filters", R"({"creator": "john"})",
     R"([{"type": "string", "field_name": "creator", "value": "johndoe"}])", R"({"creator": "john"})"},
    {"an item that is not an object stops regular filtering", R"([{"a": 1}, "x", {"a": 2}])",
     R"([{"type": "number", "field_name": "a", "value": 1}])", R"([{"a": 1}, "x", {"a": 2}])"},
    {"empty root counts as no root", R"([{"a": 1}, {"a": 2}])",
     R"([{"type": "number", "field_name": "a", "value": 2, "root": ""}])", R"([{"a": 2}])"},
    {"root filter thins the array inside a single object",
     R"({"payload": {"headers": [{"name": "Received", "value": "1"}, {"name": "X-Received", "value": "2"}]}})",
     R"([{"type": "string_list", "root": "payload.headers", "field_name": "name", "values": ["Received"]}])",
     R"({"payload": {"headers": [{"name": "Received", "value": "1"}]}})"},
    {"root filter keeps every item, even one left with an empty array",
     R"([{"id": 1, "tags": [{"n": "a"}]}, {"id": 2, "tags": [{"n": "b"}]}])",
     R"([{"type": "string", "root": "tags", "field_name": "n", "value": "a"}])",
     R"([{"id": 1, "tags": [{"n": "a"}]}, {"id": 2, "tags": []}])"},
    {"root array loses whatever is not an object", R"({"tags": ["a", {"n": "a"}, 3, {"n": "b"}]})",
     R"([{"type": "string_list", "root": "tags", "field_name": "n"}])", R"({"tags": [{"n": "a"}, {"n": "b"}]})"},
    {"arrays in the middle of a root path fan out",
     R"({"payload": {"parts": [{"headers": [{"name": "A"}, {"name": "B"}]}, "text", {"body": 1}, {"headers": [{"name": "B"}]}]}})",
     R"([{"type": "string", "root": "payload.parts.headers", "field_name": "name", "value": "b"}])",
     R"({"payload": {"parts": [{"headers": [{"name": "B"}]}, "text", {"body": 1}, {"headers": [{"name": "B"}]}]}})"},
    {"root path that ends at an object changes nothing", R"({"a": {"b": {"n": 1}}})",
     R"([{"type": "number", "root": "a.b", "field_name": "n", "value": 2}])", R"({"a": {"b": {"n": 1}}})"},
    {"root path through null changes nothing", R"({"a": null})",
     R"([{"type": "number", "root": "a.b", "field_name": "n", "value": 2}])", R"({"a": null})"},
    {"filters of one root path form one group",
     R"({"h": [{"n": "a", "v": 1}, {"n": "a", "v": 2}, {"n": "b", "v": 1}]})",
     R"([{"type": "string", "root": "h", "field_name": "n", "value": "a"}, {"type": "number", "root": "h", "field_name": "v", "value": 1}])",
     R"({"h": [{"n": "a", "v": 1}]})"},
    {"root filters run before regular ones",
     R"([{"id": 1, "h": [{"n": "a"}, {"n": "b"}]}, {"id": 2, "h": [{"n": "b"}]}])",
     R"([{"type": "number_range", "field_name": "id", "from_value": 2}, {"type": "string", "root": "h", "field_name": "n", "value": "b"}])",
     R"([{"id": 2, "h": [{"n": "b"}]}])"},
    // Each filter looks first where its key stood in the item before; items of other
    // shapes must still be judged by what they hold.
    {"keys found wherever they stand in each item",
     R"([{"a": 1, "status": "x"}, {"status": "x"}, {"statuz": "x", "status": "y"}, {"labels": "x", "status": "z"},
         {"b": {"status": "x"}}, {"status": "X", "a": 0}, {}, {"status": "x", "a": 2}])",
     R"([{"type": "string", "field_name": "status", "value": "x"}])",
     R"([{"a": 1, "status": "x"}, {"status": "x"}, {"status": "X", "a": 0}, {"status": "x", "a": 2}])"},
    {"nested keys found wherever they stand",
     R"([{"id": 1, "owner": {"name": "a", "age": 30}}, {"owner": {"age": 31}, "id": 2}, {"id": 3, "owner": "ann"},
         {"id": 4, "owner": {"aged": 30, "age": 70}}, {"id": 5, "owner": {"name": "b", "age": 40}}])",
     R"([{"type": "number_range", "field_name": "owner.age", "from_value": 18, "to_value": 65}])",
     R"([{"id": 1, "owner": {"name": "a", "age": 30}}, {"owner": {"age": 31}, "id": 2},
         {"id": 5, "owner": {"name": "b", "age": 40}}])"},
    {"keys found in objects too large to scan",
     R"([{"k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9,
          "k10": 10, "k11": 11, "k12": 12, "k13": 13, "k14": 14, "k15": 15, "k16": 16, "n": 1},
         {"n": 1, "k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9,
          "k10": 10, "k11": 11, "k12": 12, "k13": 13, "k14": 14, "k15": 15, "k16": 16},
         {"k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9,
          "k10": 10, "k11": 11, "k12": 12, "k13": 13, "k14": 14, "k15": 15, "k16": 16, "m": 1},
         {"n": 2}])",
     R"([{"type": "number", "field_name": "n", "value": 1}])",
     R"([{"k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9,
          "k10": 10, "k11": 11, "k12": 12, "k13": 13, "k14": 14, "k15": 15, "k16": 16, "n": 1},
         {"n": 1, "k0": 0, "k1": 1, "k2": 2, "k3": 3, "k4": 4, "k5": 5, "k6": 6, "k7": 7, "k8": 8, "k9": 9,
          "k10": 10, "k11": 11, "k12": 12, "k13": 13, "k14": 14, "k15": 15, "k16": 16}])"},
    {"long keys compared in full", R"([{"a_rather_long_key_name": 1}, {"a_rather_long_key_nam3": 1}])",
     R"([{"type": "number", "field_name": "a_rather_long_key_name", "value": 1}])",
     R"([{"a_rather_long_key_name": 1}])"},
    {"root filters still thin objects of an array with other elements",
     R"([{"h": [{"n": "a"}, {"n": "b"}]}, "x"])",
     R"([{"type": "string", "root": "h", "field_name": "n", "value": "b"}, {"type": "string", "field_name": "n", "value": "z"}])",
     R"([{"h": [{"n": "b"}]}, "x"])"},
};

TEST(FilterItems, RootAndRegularFilters) {
  for (const ItemCase& c : kItemCases) {
    SCOPED_TRACE(c.name);
    const auto filters = make_filters(c.filters);
    EXPECT_EQ(filter_items_by_custom_fields(json::parse(c.items), filters), json::parse(c.expected));
  }
}

TEST(FilterItems, LaterFiltersSeeOnlySurvivors) {
  // The second filter would fail on the number; it never sees that item because the
  // first filter already dropped it.
  const auto filters = make_filters(
      R"([{"type": "string", "field_name": "a", "value": "x"}, {"type": "string", "field_name": "b", "value": "y"}])");
  const json::Value items = json::parse(R"([{"a": "x", "b": "y"}, {"a": "z", "b": 5}])");
  EXPECT_EQ(filter_items_by_custom_fields(items, filters), json::parse(R"([{"a": "x", "b": "y"}])"));

  const json::Value none_left = json::parse(R"([{"a": "z", "b": 5}])");
  EXPECT_EQ(filter_items_by_custom_fields(none_left, filters), json::parse("[]"));
}

// Long answers are judged while later items are brought into the cache by where keys
// stood before, and items change shape along the way: the result must still be what
// judging each item on its own gives.
TEST(FilterItems, LongAnswersOfChangingShapesKeepWhatEachItemEarns) {
  json::Array items;
  for (int i = 0; i < 700; ++i) {
    json::Object item;
    const int shape = (i / 37 + i) % 5;
    if (shape == 1) item["id"] = i;
    if (shape != 4) item["status"] = i % 3 == 0 ? "Open" : (i % 7 == 0 ? "pending" : "closed");
    if (shape == 2) {
      item["owner"] = "nobody";
    } else if (shape != 3) {
      json::Object owner;
      if (shape == 0) owner["name"] = "n" + std::to_string(i);
      owner["age"] = i % 90;
      item["owner"] = std::move(owner);
    }
    if (shape == 0) item["created_at"] = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T10:00:00Z";
    if (shape == 3) item["created_at"] = "2024-05-01T08:00:00+05:00";
    if (shape < 2) item["a"] = json::Object{{"b", json::Object{{"c", json::Object{{"d", json::Object{{"e", i % 50}}}}}}}};
    items.push_back(std::move(item));
  }
  for (const char* chosen :
       {R"([{"type": "string_list", "field_name": "status", "values": ["open", "pending"]},
            {"type": "number_range", "field_name": "owner.age", "from_value": 18, "to_value": 65}])",
        R"([{"type": "date_range", "field_name": "created_at", "from_date": "2024-03-01", "to_date": "2024-06-30"}])",
        R"([{"type": "number_range", "field_name": "owner.age", "from_value": 10},
            {"type": "string_list", "field_name": "owner.name", "values": ["", "n30", "n35", "n150", "n605"]}])",
        R"([{"type": "number_range", "field_name": "a.b.c.d.e", "to_value": 20}])"}) {
    SCOPED_TRACE(chosen);
    const auto filters = make_filters(chosen);
    json::Array expected;
    for (const json::Value& item : items) {
      bool passes = true;
      for (const CustomFieldFilter& filter : filters) passes = passes && filter.apply(item.get_object());
      if (passes) expected.push_back(item);
    }
    ASSERT_GT(expected.size(), 20U);
    ASSERT_LT(expected.size(), items.size() - 20);
    EXPECT_EQ(filter_items_by_custom_fields(items, filters), json::Value(expected));
  }
}

// Paths are followed to their end however deep they go, with any keys, the empty one
// included, on either side of where a path stops being kept as segments.
TEST(FilterItems, DeepPathsAreFollowedToTheirEnd) {
  // An item holding `leaf` under `keys` one inside the other.
  const auto nested = [](const std::vector<std::string>& keys, json::Value leaf) {
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) leaf = json::Object{{*key, std::move(leaf)}};
    return leaf;
  };
  for (const std::size_t depth : {31U, 32U, 33U, 34U, 40U}) {
    for (const bool empty_last : {false, true}) {
      std::vector<std::string> keys(depth, "k");
      if (empty_last) keys.back().clear();
      std::string path = keys.front();
      for (std::size_t i = 1; i < keys.size(); ++i) path += "." + keys[i];
      SCOPED_TRACE(path);
      std::vector<std::string> shorter(keys.begin(), keys.end() - 1);
      std::vector<std::string> other_last = keys;
      other_last.back() = "x";
      json::Array items{nested(keys, 7), nested(keys, 8), nested(shorter, 7), nested(other_last, 7),
                        nested(keys, nullptr), nested(shorter, json::Object{{keys.back(), 7}, {"y", 1}})};
      const json::Value answer = filter_items_by_custom_fields(
          items, make_filters(R"([{"type": "number", "field_name": ")" + path + R"(", "value": 7}])"));
      EXPECT_EQ(answer, json::Value(json::Array{items[0], items[5]}));
    }
  }
}

// All regular filters judge an item together, yet the error raised is the one filtering
// pass by pass would raise: the earliest filter's first failure, whatever later filters
// met before it.
TEST(FilterItems, TheEarliestFiltersFirstErrorWins) {
  struct ErrorCase {
    const char* name;
    const char* items;
    const char* message;
  };
  const auto filters = make_filters(R"([{"type": "string", "field_name": "a", "value": "x"},
                                        {"type": "number", "field_name": "b", "value": 1},
                                        {"type": "string", "field_name": "c", "value": "y"}])");
  constexpr ErrorCase kErrors[] = {
      {"the first filter fails before an item that is not an object", R"([{"a": "x"}, {"a": 5}, "x"])",
       "Field value 5 is not a string"},
      {"a later filter's error first", R"([{"a": "x", "b": "t"}, {"a": 5}, {"a": 6}])", "Field value 5 is not a string"},
      {"only a later filter fails", R"([{"a": "x", "b": "t"}, {"a": "z", "b": "u"}, {"a": "x", "b": "v"}])",
       "Field value t is not a number"},
      {"the middle filter wins over the last",
       R"([{"a": "x", "b": 1, "c": 3}, {"a": "x", "b": "u"}, {"a": "x", "b": 1, "c": 4}, {"a": "x", "b": "w"}])",
       "Field value u is not a number"},
  };
  for (const ErrorCase& c : kErrors) {
    SCOPED_TRACE(c.name);
    try {
      (void)filter_items_by_custom_fields(json::parse(c.items), filters);
      ADD_FAILURE() << "no error";
    } catch (const host::BadRequestException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// An item that is not an object leaves the array as it stood, whatever the filters after
// the first met before it, and whatever comes after it.
TEST(FilterItems, AnItemThatIsNotAnObjectLeavesTheArrayAsItStood) {
  const auto filters = make_filters(R"([{"type": "string", "field_name": "a", "value": "x"},
                                        {"type": "number", "field_name": "b", "value": 1}])");
  for (const char* items : {R"([{"a": "y"}, {"a": "x", "b": 1}, {"a": "z"}, 7, {"a": "x", "b": 1}])",
                            R"([{"a": "x", "b": "t"}, {"a": "x", "b": 1}, null])",
                            R"([{"a": "x", "b": 1}, [], {"a": 5}])"}) {
    SCOPED_TRACE(items);
    EXPECT_EQ(filter_items_by_custom_fields(json::parse(items), filters), json::parse(items));
  }
}

TEST(FilterItems, WrongKindEndsTheCallAndLeavesTheCallersDataAlone) {
  const auto filters = make_filters(R"([{"type": "date_range", "root": "h", "field_name": "d"}])");
  const json::Value items = json::parse(R"([{"h": [{"d": "2024-01-01"}, {"d": 5}]}])");
  const json::Value before = items;
  EXPECT_THROW((void)filter_items_by_custom_fields(items, filters), host::BadRequestException);
  EXPECT_EQ(items, before);
}

TEST(FilterItems, ABoundThatIsNotADateFailsWhateverTheAnswerHolds) {
  const auto filters = make_filters(
      R"([{"type": "string", "field_name": "a", "value": "x"},
          {"type": "date_range", "root": "h", "field_name": "d", "from_date": "last week"}])");
  for (const char* items : {"[]", R"({"a": "x"})", R"([{"a": "y"}])"}) {
    SCOPED_TRACE(items);
    try {
      (void)filter_items_by_custom_fields(json::parse(items), filters);
      ADD_FAILURE() << "no error";
    } catch (const host::BadRequestException& e) {
      EXPECT_EQ(e.status_code(), 400);
      EXPECT_STREQ(e.what(), R"(from_date "last week" of the date_range filter on "d" is not a date)");
    }
  }
}

}  // namespace
}  // namespace vesk::filter
