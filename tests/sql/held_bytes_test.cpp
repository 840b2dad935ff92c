#include "sql/services/held_bytes.hpp"

#include "host/runtime/allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vesk::sql::services {
namespace {

// A row's text is reckoned without writing it, and the budget counts a
// result's answer by it: it must be what the serializer writes, escapes and
// all, for every kind of value a column gives.
TEST(HeldBytesTest, RowTextIsWhatTheSerializerWrites) {
  struct Case {
    const char* name;
    json::Object row;
  };
  const Case kCases[] = {
      {"no columns", json::Object{}},
      {"scalars", json::Object{{"n", nullptr}, {"t", true}, {"f", false}, {"zero", 0}}},
      {"integers at their bounds",
       json::Object{{"min", INT64_MIN}, {"max", INT64_MAX}, {"umax", UINT64_MAX}, {"neg", -42}}},
      {"floats in their Python form", json::Object{{"a", 0.1}, {"b", 1.0}, {"c", 1e300}, {"d", -2.5e-7}}},
      {"strings with escapes", json::Object{{"s", "quote \" backslash \\ tab \t nl \n bell \x07"}}},
      {"text beyond ASCII and bytes that are not UTF-8",
       json::Object{{"u", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}, {"bad", std::string("a\xff\xfe" "b")}}},
      {"column names that need escapes", json::Object{{"we\"ird\\name\n", "v"}, {"", ""}}},
      {"a JSON column's value", json::Object{{"doc", json::Object{{"k", json::Array{1, "two", nullptr, 3.5}}}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_bytes(c.row), json::dump(json::Value(c.row)).size()) << json::dump(json::Value(c.row));
  }
}

// The budget counts a result's rows by what they hold: it must be what the
// allocator holds for them, every table, key and long text rounded up to the
// allocator's own block, read here from the allocator's account.
TEST(HeldBytesTest, IsWhatTheAllocatorHoldsForTheValue) {
  if (!host::runtime::allocator_settings()) GTEST_SKIP() << "the sanitizer's allocator keeps no such account";
  const auto wide_row = [] {
    json::Object row;
    for (int i = 0; i < 40; ++i) row.emplace("column_" + std::to_string(i), i);  // past the object's index
    return json::Value(std::move(row));
  };
  struct Case {
    const char* name;
    std::function<json::Value()> make;
  };
  const Case kCases[] = {
      {"a row of short columns", [] { return json::Value(json::Object{{"id", 1}, {"name", "short"}, {"ok", true}}); }},
      {"texts of many lengths",
       [] {
         json::Object row;
         for (const std::size_t length : {20, 100, 129, 300, 1000, 5000, 40000}) {
           row.emplace("text_" + std::to_string(length), std::string(length, 'x'));
         }
         return json::Value(std::move(row));
       }},
      {"a wide row", wide_row},
      {"an array of rows",
       [&] {
         json::Array rows;
         for (int i = 0; i < 50; ++i) rows.push_back(wide_row());
         return json::Value(std::move(rows));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = host::runtime::allocated_bytes();
    const json::Value value = c.make();
    EXPECT_EQ(held_bytes(value), host::runtime::allocated_bytes() - before);
  }
}

}  // namespace
}  // namespace vesk::sql::services
