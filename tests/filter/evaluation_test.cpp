#include "filter/date_reading.hpp"
#include "filter/field_value.hpp"
#include "filter/filters.hpp"
#include "filter/lower_case.hpp"
#include "filter_test_support.hpp"
#include "host/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vesk::filter {
namespace {

using testing::make_filter;

enum class Outcome { kPass, kFail, kError };

struct Case {
  const char* name;
  const char* filter;
  const char* item;
  Outcome expected;
  const char* message = nullptr;  // for kError
};

// Each rule of each kind once, and each wrong-kind error once.
constexpr Case kCases[] = {
    // Reading the field by dot path.
    {"nested path", R"({"type": "number", "field_name": "creator.age", "value": 12})", R"({"creator": {"age": 12}})",
     Outcome::kPass},
    {"path through a text is missing", R"({"type": "number", "field_name": "creator.age", "value": 12})",
     R"({"creator": "johndoe"})", Outcome::kFail},
    {"path through null is missing", R"({"type": "number", "field_name": "creator.age", "value": 12})",
     R"({"creator": null})", Outcome::kFail},
    {"arrays are never indexed", R"({"type": "number_list", "field_name": "creator.age", "values": []})",
     R"({"creator": [{"age": 12}]})", Outcome::kPass},
    {"keys are case-sensitive", R"({"type": "string", "field_name": "creator", "value": "x"})",
     R"({"Creator": "x"})", Outcome::kFail},
    {"a key holding a dot cannot be named", R"({"type": "string", "field_name": "a.b", "value": "x"})",
     R"({"a.b": "x"})", Outcome::kFail},

    // string
    {"string ignores case by default", R"({"type": "string", "field_name": "c", "value": "JohnDoe"})",
     R"({"c": "johndoe"})", Outcome::kPass},
    {"string compares whole texts", R"({"type": "string", "field_name": "c", "value": "JohnDoe"})",
     R"({"c": "john"})", Outcome::kFail},
    {"string with ignore_case false", R"({"type": "string", "field_name": "c", "value": "JohnDoe", "ignore_case": false})",
     R"({"c": "johndoe"})", Outcome::kFail},
    {"string with ignore_case null compares exactly",
     R"({"type": "string", "field_name": "c", "value": "JohnDoe", "ignore_case": null})", R"({"c": "johndoe"})",
     Outcome::kFail},
    {"string lower-cases all of Unicode", R"({"type": "string", "field_name": "c", "value": "STRAßE"})",
     R"({"c": "Straße"})", Outcome::kPass},
    {"string lower-casing is not case folding", R"({"type": "string", "field_name": "c", "value": "STRASSE"})",
     R"({"c": "straße"})", Outcome::kFail},
    {"string on a missing field", R"({"type": "string", "field_name": "c", "value": "x"})", R"({})", Outcome::kFail},
    {"string on a number", R"({"type": "string", "field_name": "c", "value": "x"})", R"({"c": 5})", Outcome::kError,
     "Field value 5 is not a string"},

    // string_list
    {"string_list membership ignores case", R"({"type": "string_list", "field_name": "s", "values": ["open", "in progress"]})",
     R"({"s": "Open"})", Outcome::kPass},
    {"string_list does not trim", R"({"type": "string_list", "field_name": "s", "values": ["open", "in progress"]})",
     R"({"s": "open "})", Outcome::kFail},
    {"string_list missing field fails", R"({"type": "string_list", "field_name": "s", "values": ["open"]})", R"({})",
     Outcome::kFail},
    {"string_list missing field passes with an empty text", R"({"type": "string_list", "field_name": "s", "values": ["open", ""]})",
     R"({})", Outcome::kPass},
    {"string_list empty values pass every text", R"({"type": "string_list", "field_name": "s"})", R"({"s": "any"})",
     Outcome::kPass},
    {"string_list empty values pass a missing field", R"({"type": "string_list", "field_name": "s"})", R"({})",
     Outcome::kPass},
    {"string_list never looks into arrays", R"({"type": "string_list", "field_name": "labels", "values": ["open"]})",
     R"({"labels": ["open"]})", Outcome::kError, R"(Field value ["open"] is not a string)"},

    // number
    {"number equal as integer", R"({"type": "number", "field_name": "n", "value": 12})", R"({"n": 12})", Outcome::kPass},
    {"number equal as float", R"({"type": "number", "field_name": "n", "value": 12})", R"({"n": 12.0})", Outcome::kPass},
    {"number not equal", R"({"type": "number", "field_name": "n", "value": 12})", R"({"n": 12.5})", Outcome::kFail},
    {"number: true counts as 1", R"({"type": "number", "field_name": "n", "value": 1})", R"({"n": true})",
     Outcome::kPass},
    {"number compares big integers exactly", R"({"type": "number", "field_name": "n", "value": 9007199254740992})",
     R"({"n": 9007199254740993})", Outcome::kFail},
    {"number on a text", R"({"type": "number", "field_name": "n", "value": 12})", R"({"n": "12"})", Outcome::kError,
     "Field value 12 is not a number"},

    // number_list
    {"number_list membership", R"({"type": "number_list", "field_name": "n", "values": [1, 2]})", R"({"n": 2})",
     Outcome::kPass},
    {"number_list empty values pass no number", R"({"type": "number_list", "field_name": "n"})", R"({"n": 2})",
     Outcome::kFail},
    {"number_list missing field with values fails", R"({"type": "number_list", "field_name": "n", "values": [1]})",
     R"({})", Outcome::kFail},

    // number_range
    {"number_range lower bound inclusive", R"({"type": "number_range", "field_name": "n", "from_value": 10, "to_value": 20})",
     R"({"n": 10})", Outcome::kPass},
    {"number_range upper bound inclusive", R"({"type": "number_range", "field_name": "n", "from_value": 10, "to_value": 20})",
     R"({"n": 20})", Outcome::kPass},
    {"number_range below", R"({"type": "number_range", "field_name": "n", "from_value": 10, "to_value": 20})",
     R"({"n": 9.99})", Outcome::kFail},
    {"number_range above", R"({"type": "number_range", "field_name": "n", "from_value": 10, "to_value": 20})",
     R"({"n": 20.01})", Outcome::kFail},
    {"number_range zero is a bound", R"({"type": "number_range", "field_name": "n", "from_value": 0})", R"({"n": -1})",
     Outcome::kFail},
    {"number_range inverted bounds pass nothing", R"({"type": "number_range", "field_name": "n", "from_value": 20, "to_value": 10})",
     R"({"n": 15})", Outcome::kFail},
    {"number_range fractional lower bound on an integer", R"({"type": "number_range", "field_name": "n", "from_value": 9.5})",
     R"({"n": 9})", Outcome::kFail},
    {"number_range fractional lower bound passes the next integer", R"({"type": "number_range", "field_name": "n", "from_value": -0.5})",
     R"({"n": 0})", Outcome::kPass},
    {"number_range fractional upper bound on an integer", R"({"type": "number_range", "field_name": "n", "to_value": -0.5})",
     R"({"n": 0})", Outcome::kFail},
    {"number_range fractional upper bound passes the integer below", R"({"type": "number_range", "field_name": "n", "to_value": 20.5})",
     R"({"n": 20})", Outcome::kPass},
    {"number_range compares big integers exactly", R"({"type": "number_range", "field_name": "n", "to_value": 9007199254740992})",
     R"({"n": 9007199254740993})", Outcome::kFail},
    {"number_range lower bound beyond every integer", R"({"type": "number_range", "field_name": "n", "from_value": 1e19})",
     R"({"n": 9223372036854775807})", Outcome::kFail},
    {"number_range upper bound beyond every integer", R"({"type": "number_range", "field_name": "n", "to_value": 1e19})",
     R"({"n": 9223372036854775807})", Outcome::kPass},
    {"number_range upper bound below every integer", R"({"type": "number_range", "field_name": "n", "to_value": -1e19})",
     R"({"n": -9223372036854775808})", Outcome::kFail},
    {"number_range lower bound below every integer", R"({"type": "number_range", "field_name": "n", "from_value": -1e19, "to_value": 0})",
     R"({"n": -9223372036854775808})", Outcome::kPass},
    {"number_range without bounds passes a missing field", R"({"type": "number_range", "field_name": "n"})", R"({})",
     Outcome::kPass},
    {"number_range with a bound fails a missing field", R"({"type": "number_range", "field_name": "n", "to_value": 1})",
     R"({})", Outcome::kFail},
    {"number_range without bounds still checks the kind", R"({"type": "number_range", "field_name": "n"})",
     R"({"n": {"x": 1}})", Outcome::kError, R"(Field value {"x":1} is not a number)"},

    // date_range
    {"date_range date-only lower bound", R"({"type": "date_range", "field_name": "d", "from_date": "2024-01-01", "to_date": "2024-01-31"})",
     R"({"d": "2024-01-01"})", Outcome::kPass},
    {"date_range inside", R"({"type": "date_range", "field_name": "d", "from_date": "2024-01-01", "to_date": "2024-01-31"})",
     R"({"d": "2024-01-15T10:00:00Z"})", Outcome::kPass},
    {"date_range upper bound is midnight", R"({"type": "date_range", "field_name": "d", "from_date": "2024-01-01", "to_date": "2024-01-31"})",
     R"({"d": "2024-01-31T00:00:00Z"})", Outcome::kPass},
    {"date_range after the upper day starts", R"({"type": "date_range", "field_name": "d", "from_date": "2024-01-01", "to_date": "2024-01-31"})",
     R"({"d": "2024-01-31T10:00:00Z"})", Outcome::kFail},
    {"date_range before", R"({"type": "date_range", "field_name": "d", "from_date": "2024-01-01", "to_date": "2024-01-31"})",
     R"({"d": "2023-12-31 23:59:59"})", Outcome::kFail},
    {"date_range reads a fraction of a second",
     R"({"type": "date_range", "field_name": "d", "from_date": "2024-01-15T10:00:00Z", "to_date": "2024-01-16"})",
     R"({"d": "2024-01-15T10:00:00.123Z"})", Outcome::kPass},
    {"date_range compares fractions of a second",
     R"({"type": "date_range", "field_name": "d", "from_date": "2024-01-01", "to_date": "2024-01-15T10:00:00.122Z"})",
     R"({"d": "2024-01-15T10:00:00.123Z"})", Outcome::kFail},
    {"date_range reads a zero offset", R"({"type": "date_range", "field_name": "d", "from_date": "2024-01-01", "to_date": "2024-01-31"})",
     R"({"d": "2024-01-15T10:00:00+00:00"})", Outcome::kPass},
    {"date_range moves a negative offset to UTC",
     R"({"type": "date_range", "field_name": "d", "from_date": "2024-02-01T00:00:00Z", "to_date": "2024-02-01T12:00:00Z"})",
     R"({"d": "2024-01-31T22:00:00-05:00"})", Outcome::kPass},
    {"date_range moves a positive offset to UTC", R"({"type": "date_range", "field_name": "d", "from_date": "2024-01-01"})",
     R"({"d": "2024-01-01T03:00:00+05:00"})", Outcome::kFail},
    {"date_range reads lower-case t and z", R"({"type": "date_range", "field_name": "d", "from_date": "2024-01-01", "to_date": "2024-01-31"})",
     R"({"d": "2024-01-15t10:00:00z"})", Outcome::kPass},
    {"date_range unreadable item date does not pass", R"({"type": "date_range", "field_name": "d", "from_date": "2000-01-01", "to_date": "9999-12-31"})",
     R"({"d": "yesterday"})", Outcome::kFail},
    {"date_range unreadable item date does not pass without bounds", R"({"type": "date_range", "field_name": "d"})",
     R"({"d": "2024-13-01"})", Outcome::kFail},
    {"date_range unreadable lower bound", R"({"type": "date_range", "field_name": "d", "from_date": "not a date", "to_date": "2024-01-31"})",
     R"({"d": "1900-01-01"})", Outcome::kError, R"(from_date "not a date" of the date_range filter on "d" is not a date)"},
    {"date_range unreadable upper bound", R"({"type": "date_range", "field_name": "d", "from_date": "2024-01-01", "to_date": "soon"})",
     R"({"d": "9999-01-01"})", Outcome::kError, R"(to_date "soon" of the date_range filter on "d" is not a date)"},
    {"date_range unreadable bound is refused also for a missing field", R"({"type": "date_range", "field_name": "d", "to_date": "31/01/2024"})",
     R"({})", Outcome::kError, R"(to_date "31/01/2024" of the date_range filter on "d" is not a date)"},
    {"date_range empty bound is no bound", R"({"type": "date_range", "field_name": "d", "from_date": ""})",
     R"({"d": "1000-01-01"})", Outcome::kPass},
    {"date_range empty bound still fails a missing field", R"({"type": "date_range", "field_name": "d", "from_date": ""})",
     R"({})", Outcome::kFail},
    {"date_range without bounds passes a missing field", R"({"type": "date_range", "field_name": "d"})", R"({})",
     Outcome::kPass},
    {"date_range on a number", R"({"type": "date_range", "field_name": "d"})", R"({"d": 5})", Outcome::kError,
     "Field value 5 is not a date"},
};

TEST(FilterEvaluation, EachKindFollowsItsRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CustomFieldFilter filter = make_filter(c.filter);
    const json::Object item = json::parse(c.item).as_object();
    switch (c.expected) {
      case Outcome::kPass: EXPECT_TRUE(filter.apply(item)); break;
      case Outcome::kFail: EXPECT_FALSE(filter.apply(item)); break;
      case Outcome::kError:
        try {
          (void)filter.apply(item);
          ADD_FAILURE() << "no error";
        } catch (const host::BadRequestException& e) {
          EXPECT_EQ(e.status_code(), 400);
          EXPECT_STREQ(e.what(), c.message);
        }
        break;
    }
  }
}

// Long value lists are searched rather than scanned; every item must still pass exactly
// when one of the values alone would let it pass.
TEST(FilterEvaluation, LongValueListsJudgeAsTheirValuesAlone) {
  std::vector<std::string> texts{"\"\"", "\"STRASSE\"", "\"\u00c4rger\"", "\"Zebra\"", "\"a\""};
  for (int i = 0; i < 30; ++i) texts.push_back("\"v" + std::to_string(i) + "\"");
  std::vector<std::string> numbers{"-0.0", "0.5", "9007199254740993", "1e300", "-1e300", "18446744073709551615",
                                   "9223372036854775807", "-9223372036854775808"};
  for (int i = 1; i < 30; ++i) numbers.push_back(std::to_string(i * 3));
  const auto joined = [](const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& value : values) out += (out.empty() ? "" : ", ") + value;
    return out;
  };
  struct List {
    const char* kind;
    const char* single;
    const char* extra;
    const std::vector<std::string>& values;
    std::vector<const char*> probes;
  };
  const List lists[] = {
      {"string_list", "string", R"(, "ignore_case": false)", texts, {"\"\"", "\"v7\"", "\"V7\"", "\"v29\"", "\"v30\"", "\"strasse\"",
                                             "\"\u00e4rger\"", "\"zebra\"", "\"A\"", "\"a \"", "\"~\""}},
      {"string_list", "string", R"(, "ignore_case": true)", texts,
       {"\"\"", "\"V7\"", "\"v30\"", "\"Strasse\"", "\"\u00c4RGER\"", "\"zebra\"", "\"A\"", "\"b\""}},
      {"number_list", "number", "", numbers,
       {"0", "-0.0", "0.5", "0.25", "3", "3.0", "4", "87", "90", "9007199254740992", "9007199254740993", "1e300",
        "18446744073709551615", "9223372036854775807", "-9223372036854775808", "true", "-1"}},
  };
  for (const List& list : lists) {
    const CustomFieldFilter many = make_filter(std::string(R"({"type": ")") + list.kind +
                                               R"(", "field_name": "f", "values": [)" + joined(list.values) + "]" +
                                               list.extra + "}");
    for (const char* probe : list.probes) {
      SCOPED_TRACE(std::string(list.kind) + list.extra + " " + probe);
      const json::Object item = json::parse(std::string(R"({"f": )") + probe + "}").as_object();
      bool one_passes = false;
      for (const std::string& value : list.values) {
        one_passes = one_passes || make_filter(std::string(R"({"type": ")") + list.single +
                                               R"(", "field_name": "f", "value": )" + value + list.extra + "}")
                                       .apply(item);
      }
      EXPECT_EQ(many.apply(item), one_passes);
    }
  }
}

TEST(FilterEvaluation, AppliesWithoutChangingTheItem) {
  const CustomFieldFilter filter = make_filter(R"({"type": "string", "field_name": "a.b", "value": "X"})");
  const json::Object item = json::parse(R"({"a": {"b": "x"}, "c": [1]})").as_object();
  const json::Object before = item;
  EXPECT_TRUE(filter.apply(item));
  EXPECT_EQ(item, before);
}

TEST(FieldValue, StoredNullReadsAsMissing) {
  const json::Object item = json::parse(R"({"a": null, "b": {"c": 0}})").as_object();
  EXPECT_EQ(get_field_value(item, "a"), nullptr);
  ASSERT_NE(get_field_value(item, "b.c"), nullptr);
  EXPECT_EQ(*get_field_value(item, "b.c"), 0);
  EXPECT_EQ(get_field_value(item, "b.c.d"), nullptr);
}

TEST(DateReading, ReadsTheRfc3339AndIsoShapesStrictly) {
  struct DateCase {
    const char* text;
    bool readable;
    // The instant in UTC.
    int year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0, micros = 0;
  };
  constexpr DateCase kDates[] = {
      {"2024-11-04T00:00:00Z", true, 2024, 11, 4},
      {"2024-11-04T00:00:00", true, 2024, 11, 4},
      {"2024-11-04 00:00:00", true, 2024, 11, 4},
      {"2024-11-04", true, 2024, 11, 4},
      {"2024-1-5", true, 2024, 1, 5},
      {"2024-01-31T23:59:59Z", true, 2024, 1, 31, 23, 59, 59},
      {"2024-02-29 7:5:9", true, 2024, 2, 29, 7, 5, 9},
      {"2024-02-29 \t 10:00:00", true, 2024, 2, 29, 10},
      {"2024-11-04T10:00", true, 2024, 11, 4, 10},
      {"2024-11-04t10:00:00z", true, 2024, 11, 4, 10},
      {"2024-11-04 00:00:00Z", true, 2024, 11, 4},
      // Fractions: any number of digits, microseconds kept, the rest dropped.
      {"2024-11-04T00:00:00.123Z", true, 2024, 11, 4, 0, 0, 0, 123000},
      {"2024-11-04T00:00:00.5", true, 2024, 11, 4, 0, 0, 0, 500000},
      {"2024-11-04T00:00:00,25Z", true, 2024, 11, 4, 0, 0, 0, 250000},
      {"2024-11-04T00:00:00.123456789+00:00", true, 2024, 11, 4, 0, 0, 0, 123456},
      // Offsets move the time to UTC, across days, months and years.
      {"2024-11-04T00:00:00+00:00", true, 2024, 11, 4},
      {"2024-01-31T22:00:00-05:00", true, 2024, 2, 1, 3},
      {"2024-01-01T03:00:00+05:30", true, 2023, 12, 31, 21, 30},
      {"2024-03-01T00:00:00.250+0100", true, 2024, 2, 29, 23, 0, 0, 250000},
      {"2024-03-01T10:00:00-02", true, 2024, 3, 1, 12},
      {"2024-11-04T00:00:00.", false},
      {"2024-11-04T00:00:00.Z", false},
      {"2024-11-04T00:00:00+5:00", false},
      {"2024-11-04T00:00:00+24:00", false},
      {"2024-11-04T00:00:00+05:60", false},
      {"2024-11-04T00:00:00+05:00:00", false},
      {"2024-11-04T00:00:00ZZ", false},
      {"2024-11-04Z", false},
      {"2024-11-04T", false},
      {"2024-11-04T24:00:00", false},
      {"2024-11-04T10:60:00", false},
      {"2024-11-04T10:00:60", false},
      {"2024-02-30", false},
      {"2023-02-29", false},
      {"0000-01-01", false},
      {"04/11/2024", false},
      {"24-11-04", false},
      {"2024-11-04T10", false},
      {" 2024-11-04", false},
      {"2024-11-04 ", false},
      {"", false},
  };
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(c.text);
    const auto read = read_date_text(c.text);
    ASSERT_EQ(read.has_value(), c.readable);
    if (c.readable) {
      EXPECT_EQ(*read, *make_date_time(c.year, c.month, c.day, c.hour, c.minute, c.second) +
                           std::chrono::microseconds{c.micros});
    }
  }
}

// The key reader takes the common UTC shapes a word at a time and must read every text
// as read_date_text does; its keys must order as the instants do.
TEST(DateReading, KeysAgreeWithTheReaderAndOrderAsTheInstants) {
  std::vector<std::string> texts = {
      "2024-11-04", "2024-11-04T10:00:00Z", "2024-11-04t10:00:00z", "2024-11-04T10:00:00", "2024-11-04T10:00:00.5Z",
      "2024-11-04T10:00:00,123456789", "2024-11-04T10:00:00.Z", "2024-11-04T10:00:00.", "2024-11-04T10:00:00ZZ",
      "2024-11-04T10:00:00+01:00", "2024-11-04 10:00:00Z", "2024-11-04T10:00", "2024-11-04T1:00:00Z",
      "2024-1-04T10:00:00Z", "2024-11-04X10:00:00Z", "2024-11-04T10-00:00Z", "2024-11-04T10:00-00Z",
      "2024/11/04", "2024-11-0a", "2024-11-04T10:0a:00Z", "2024-11-04T\xff" "0:00:00Z", "0000-01-01",
      "0001-01-01T00:00:00+00:01", "9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59-23:59", "2024-00-10",
      "2024-13-10", "2024-02-29", "2023-02-29", "2100-02-29", "2000-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
      "2024-11-04T24:00:00Z", "2024-11-04T23:60:00Z", "2024-11-04T23:59:60Z", "2024-11-00", "\x32\x30\x32\x34",
  };
  // Every day of two years, one of them leap, both shapes, and days past each month's end.
  for (const int year : {2023, 2024}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 32; ++day) {
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
        texts.emplace_back(text);
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, day % 24, day + 27,
                      day * 2 % 61);
        texts.emplace_back(text);
      }
    }
  }
  std::vector<std::pair<DateTime, DateKey>> read;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const std::optional<DateTime> date = read_date_text(text);
    DateKey key = 0;
    ASSERT_EQ(read_date_key(text, key), date.has_value());
    if (!date) continue;
    EXPECT_EQ(key, date_key(*date));
    read.emplace_back(*date, key);
  }
  std::sort(read.begin(), read.end());
  for (std::size_t i = 1; i < read.size(); ++i) {
    EXPECT_EQ(read[i - 1].first < read[i].first, read[i - 1].second < read[i].second);
  }
}

TEST(LowerCase, FullMappingWithoutFolding) {
  EXPECT_EQ(lower_case("STRAßE"), "straße");
  EXPECT_EQ(lower_case("ÀÉÎ ΣΑΣ"), "àéî σας");
  EXPECT_TRUE(equal_ignoring_case("Ǆ", "ǆ"));
  EXPECT_FALSE(equal_ignoring_case("ß", "SS"));
  // The Kelvin sign lower-cases to an ASCII letter.
  EXPECT_TRUE(equal_ignoring_case("k", "\u212A"));
}

// The ASCII fast paths must give what the full Unicode mapping gives, for texts whose
// lower-case form is ASCII although they are not (Kelvin sign), whose form changes length
// (U+0130) or depends on context (final sigma), and for ill-formed UTF-8.
TEST(LowerCase, FastPathsAgreeWithTheFullMapping) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  EXPECT_EQ(lower_case(every_ascii), unicode_lower_case(every_ascii));

  struct Pair {
    const char* text;
    const char* wanted;
  };
  constexpr Pair kPairs[] = {
      {"Open", "OPEN"},
      {"open", "open "},
      {"Zz@[`{~ 09", "zZ@[`{~ 09"},  // the characters around the letters
      {"A Status Text Longer Than Thirty-Two Bytes", "a status text longer than thirty-two bytes"},
      {"", ""},
      {"k", "\u212A"},                // Kelvin sign
      {"\u212Aelvin", "KELVIN"},
      {"\u212B", "\u00E5"},          // Angstrom sign and a-ring
      {"i\u0307", "\u0130"},         // capital I with dot above: two code points
      {"i", "\u0130"},
      {"I", "\u0131"},                // dotless i stays apart from I
      {"STRA\u00DFE", "stra\u00DFe"},
      {"\u1E9E", "\u00DF"},          // capital sharp s
      {"SS", "\u00DF"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},  // final sigma
      {"\u03A3", "\u03C3"},
      {"\u01C4", "\u01C6"},          // DZ with caron, title case in between
      {"\uFF21BC", "\uFF41bc"},      // full-width A
      {"\xff", "\uFFFD"},            // ill-formed UTF-8 reads as U+FFFD
      {"ab\xc3", "AB\uFFFD"},
      {"Open\u00E9", "OPEN\u00C9"},
  };
  for (const Pair& p : kPairs) {
    for (const auto& [a, b] : {std::pair{p.text, p.wanted}, std::pair{p.wanted, p.text}}) {
      SCOPED_TRACE(std::string(a) + " / " + b);
      const bool reference = unicode_lower_case(a) == unicode_lower_case(b);
      EXPECT_EQ(lower_case(a), unicode_lower_case(a));
      EXPECT_EQ(equal_ignoring_case(a, b), reference);
      const std::string wanted[] = {"other", unicode_lower_case(b)};
      EXPECT_EQ(lowered_matches_any(a, wanted), reference);
      const json::Object item{{"f", a}};
      StringFilter one;
      one.field_name = "f";
      one.value = b;
      EXPECT_EQ(one.apply(item), reference);
      StringListFilter list;
      list.field_name = "f";
      list.values = {"x", b};
      EXPECT_EQ(list.apply(item), reference);
    }
  }
  // Texts longer than any stack buffer take the allocating road to the same answer.
  const std::string long_text = std::string(2000, 'A') + "\u212A";
  const std::string long_wanted = std::string(2000, 'a') + "k";
  EXPECT_TRUE(equal_ignoring_case(long_text, long_wanted));
  EXPECT_FALSE(equal_ignoring_case(long_text, long_wanted + "k"));
}

}  // namespace
}  // namespace vesk::filter
