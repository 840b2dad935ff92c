// Whatever the writers put out is standard JSON that the parser reads back to
// the value written: a stored record or a cached value always reads again, and
// so does an answer, for any reader. Numbers past the double range, which an
// outside answer may hold, read as the largest double and write back as such.

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vesk::json {
namespace {

constexpr double kLargestDouble = std::numeric_limits<double>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct TextWriter {
  const char* name;
  std::function<std::string(const Value&)> write;
};

const TextWriter kTextWriters[] = {
    {"compact", [](const Value& v) { return dump(v); }},
    {"pretty", [](const Value& v) { return pretty(v); }},
    {"python", [](const Value& v) { return dump_python(v); }},
    {"python sorted, indented", [](const Value& v) { return dump_python(v, {.sort_keys = true, .indent = 2}); }},
    {"python UTF-8", [](const Value& v) { return dump_python(v, {.ensure_ascii = false}); }},
    {"as a string literal", [](const Value& v) {
       std::string out;
       append_dump_quoted(out, v);
       return std::string(parse(out).as_string());
     }},
};

struct WrittenValueCase {
  const char* name;
  Value written;
  Value read;  // what the parser gives for the text written
};

// Every kind of value the writers take, the doubles JSON has no number for among them.
std::vector<WrittenValueCase> written_value_cases() {
  return {
      {"null, booleans", Array{nullptr, true, false}, Array{nullptr, true, false}},
      {"integers", Array{0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
       Array{0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()}},
      {"finite doubles", Array{0.1, -0.0, 1e-310, 5e-324, 1e16, kLargestDouble, -kLargestDouble},
       Array{0.1, -0.0, 1e-310, 5e-324, 1e16, kLargestDouble, -kLargestDouble}},
      {"infinities", Object{{"a", kInfinity}, {"b", -kInfinity}}, Object{{"a", kLargestDouble}, {"b", -kLargestDouble}}},
      {"NaN", Array{std::nan(""), 1}, Array{nullptr, 1}},
      {"strings", Array{"", "\"\\/\b\f\n\r\t\x01\x7f", "\xc3\xa9\xf0\x9f\x98\x80", "a\xff"},
       Array{"", "\"\\/\b\f\n\r\t\x01\x7f", "\xc3\xa9\xf0\x9f\x98\x80", "a\xef\xbf\xbd"}},
      {"nesting", Object{{"", Array{Object{}, Array{}, Object{{"k", Array{kInfinity}}}}}},
       Object{{"", Array{Object{}, Array{}, Object{{"k", Array{kLargestDouble}}}}}}},
  };
}

TEST(RoundTrip, EveryWriterPutsOutJsonThatReadsBack) {
  for (const WrittenValueCase& c : written_value_cases()) {
    for (const TextWriter& writer : kTextWriters) {
      SCOPED_TRACE(std::string(c.name) + ", " + writer.name);
      const std::string text = writer.write(c.written);
      Value back;
      ASSERT_NO_THROW(back = parse(text)) << text;
      EXPECT_EQ(back, c.read) << text;
      // Once read, a value writes the same text again.
      EXPECT_EQ(writer.write(back), text);
    }
  }
}

TEST(RoundTrip, NumbersPastTheDoubleRangeReadAndWriteBack) {
  struct TextCase {
    std::string text;
    std::string written;
  };
  const TextCase kCases[] = {
      {R"({"a":1e400})", R"({"a":1.7976931348623157e+308})"},
      {R"({"a":-1E+400})", R"({"a":-1.7976931348623157e+308})"},
      {R"([1e-400,-1e-400])", R"([0.0,-0.0])"},
      {"[" + std::string(400, '9') + "]", "[1.7976931348623157e+308]"},
      {R"({"expires_in":1e400,"access_token":"t"})", R"({"expires_in":1.7976931348623157e+308,"access_token":"t"})"},
  };
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.text);
    const Value value = parse(c.text);
    EXPECT_EQ(dump(value), c.written);
    EXPECT_EQ(parse(dump(value)), value);
    EXPECT_EQ(parse(dump_python(value)), value);
  }
}

}  // namespace
}  // namespace vesk::json
