#include "sql/services/column_value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::sql::services {
namespace {

TEST(ColumnValueTest, EveryValueGetsItsJsonForm) {
  struct Case {
    ColumnKind kind;
    std::string text;
    const char* json;
  };
  const Case kCases[] = {
      {ColumnKind::kInteger, "-9223372036854775808", "-9223372036854775808"},
      {ColumnKind::kUnsigned, "18446744073709551615", "18446744073709551615"},
      {ColumnKind::kFloat, "0.1", "0.1"},
      // JSON has no form for these; the answer must stay parseable.
      {ColumnKind::kFloat, "-Infinity", "null"},
      {ColumnKind::kFloat, "Infinity", "null"},
      {ColumnKind::kFloat, "NaN", "null"},
      {ColumnKind::kFloat, "inf", "null"},
      {ColumnKind::kDecimal, "12345678901234.123456789", R"("12345678901234.123456789")"},
      {ColumnKind::kBoolean, "t", "true"},
      {ColumnKind::kBoolean, "f", "false"},
      {ColumnKind::kText, "it's", R"("it's")"},
      {ColumnKind::kHexBytes, "\\xdeadbeef", R"("3q2+7w==")"},
      {ColumnKind::kBytes, std::string("\xde\xad\xbe\xef\x00", 5), R"("3q2+7wA=")"},
      {ColumnKind::kDate, "2024-02-03", R"("2024-02-03")"},
      {ColumnKind::kTimestamp, "2024-02-03 04:05:06", R"("2024-02-03T04:05:06")"},
      {ColumnKind::kTimestamp, "2024-02-03 04:05:06.789+00", R"("2024-02-03T04:05:06.789+00:00")"},
      {ColumnKind::kTimestamp, "2024-02-03 04:05:06-05:30", R"("2024-02-03T04:05:06-05:30")"},
      {ColumnKind::kTimestamp, "infinity", R"("infinity")"},
      {ColumnKind::kTime, "13:14:15+02", R"("13:14:15+02:00")"},
      {ColumnKind::kTime, "-838:59:59", R"("-838:59:59")"},
      {ColumnKind::kJson, R"({"a": [1, "x"]})", R"({"a":[1,"x"]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::dump(column_value(c.kind, c.text)), c.json);
  }
}

}  // namespace
}  // namespace vesk::sql::services
