#include "sql/services/held_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
}  // namespace vesk::sql::services
