#include "json/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace vesk::json {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Expected texts are Python's json.dumps(json.loads(text)).
struct ReadCase {
  const char* text;
  const char* python;
};

const ReadCase kReadCases[] = {
    // Decimal texts that a nearest-but-one rounding would change.
    {"8.595224350573078e-08", "8.595224350573078e-08"},
    {"-9721538102.930939", "-9721538102.930939"},
    {"[1.0e+2, 0.30000000000000004]", "[100.0, 0.30000000000000004]"},
    {"1E2", "100.0"},
    // Past the double range: the largest double, which writes back as JSON.
    {"1e999", "1.7976931348623157e+308"},
    {"-1e400", "-1.7976931348623157e+308"},
    {"-1e-999", "-0.0"},
    {"-0", "0"},
    {R"js("\u00e9\ud83d\ude00\/\\")js", R"js("\u00e9\ud83d\ude00/\\")js"},
    {R"js({"a": 1, "a": 2})js", R"js({"a": 2})js"},
    {" \t\n{\"x\" : [ true ,false, null ] }\r\n", R"js({"x": [true, false, null]})js"},
};

TEST(Parse, ReadsValuesAsPythonDoes) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump_python(parse(c.text)), c.python);
  }
}

TEST(Parse, KeepsIntegerKindsAndReadsHugeIntegersAsDoubles) {
  EXPECT_TRUE(parse("9223372036854775807").is_int64());
  EXPECT_TRUE(parse("-9223372036854775808").is_int64());
  EXPECT_TRUE(parse("18446744073709551615").is_uint64());
  const Value huge = parse("18446744073709551616");
  ASSERT_TRUE(huge.is_double());
  EXPECT_EQ(huge.get_double(), 18446744073709551616.0);
  EXPECT_TRUE(parse("1.0").is_double());
}

struct ErrorCase {
  std::string text;
  std::string message_part;
};

const ErrorCase kErrorCases[] = {
    {"", "line 1 column 1 (char 0)"},
    {"   ", "(char 3)"},
    {R"js({"a": [1, 2,, 3]})js", "line 1 column 13 (char 12)"},
    {"[1,2", "(char 4)"},
    {"1 2", "line 1 column 3 (char 2)"},
    {"\n\n  [x]", "line 3 column 4 (char 5)"},
    {"\"abc\x01\"", "(char 4)"},
    {"[1,]", "(char 3)"},
    {"// note\n1", "(char 0)"},
    {"NaN", "(char 0)"},
    {"[Infinity]", "(char 1)"},
    {"\"\xff\"", "(char 1)"},
    {"\xef\xbb\xbf{}", "(char 0)"},
    // Long texts are read twice; faults are reported the same.
    {std::string(70000, ' ') + "[1,]", "line 1 column 70004 (char 70003)"},
    {"[" + std::string(70000, ' ') + "1] x", "(char 70004)"},
    {std::string(70000, ' ') + std::string(kMaxDepth + 1, '['), "nested more than"},
    {std::string(70000, ' ') + R"js({"a":1:2})js", "(char 70006)"},
    {std::string(70000, ' ') + R"js({"a" 1, "b": 2})js", "(char 70005)"},
    {std::string(70000, ' ') + R"js([1, "x\"])js", "(char 70009)"},
    {std::string(70000, ' ') + "[1 2, 3]", "(char 70003)"},
    {std::string(kMaxDepth + 1, '['),
     "(char " + std::to_string(kMaxDepth) + "): nested more than " + std::to_string(kMaxDepth) + " levels deep"},
};

TEST(Parse, RejectsNonJsonNamingThePlace) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.text);
    try {
      (void)parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const ParseError& e) {
      EXPECT_THAT(e.what(), HasSubstr("invalid JSON at "));
      EXPECT_THAT(e.what(), HasSubstr(c.message_part));
    }
  }
}

TEST(Parse, AcceptsNestingUpToTheLimit) {
  const std::string deep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_EQ(dump(parse(deep)), deep);
}

// Long texts are read by another builder, which must make the same values.
TEST(Parse, LongTextsReadAsShortOnes) {
  const std::string document = R"js({"a": [1, -2, 18446744073709551615, 18446744073709551616, 0.1, 1e-05, 2.5e300],
      "s": "tab\t quote\" \u00e9 \ud83d\ude00 end", "dup": 1, "o": {"x": {}, "y": [], "z": null},
      "dup": [true, false], "k\u00e9y": "v"})js";
  const Value short_read = parse(document);
  const Value long_read = parse(document + std::string(70000, '\n'));
  EXPECT_EQ(long_read, short_read);
  EXPECT_EQ(dump(long_read), dump(short_read));
  EXPECT_EQ(dump(long_read.at("dup")), "[true,false]");
  EXPECT_EQ(long_read.as_object().begin()[2].key(), "dup") << "a repeated key keeps its first place";
}

// A long text's first reading finds its structure by skipping strings: brackets, commas,
// colons and escaped quotes inside them are text.
TEST(Parse, LongTextsOfManyValuesReadAsShortOnes) {
  const char* const kDocuments[] = {
      R"js({"a": "[,]{:}", "b\"[": ["\\", "\\\"", ",,,", ":"], "c": {"]": "}", "{": "["}})js",
      R"js([[], {}, [[{}]], {"": {"": []}}, "", 0, -1.5e3, true, false, null, [1, [2, [3]]]])js",
      R"js({"dup": [1, 2, 3], "dup": {"x": 1, "x": [2]}, "k": "v", "dup": "last"})js",
      R"js("a string alone, [with] {brackets}: and \"quotes\"")js",
  };
  for (const char* document : kDocuments) {
    SCOPED_TRACE(document);
    const Value one = parse(document);
    std::string text = "[";
    std::size_t count = 0;
    while (text.size() < 70000) {
      text += (count++ == 0 ? "" : ",\n ") + std::string(document);
    }
    text += "]";
    const Value many = parse(text);
    ASSERT_EQ(many.as_array().size(), count);
    for (const Value& item : many.as_array()) ASSERT_EQ(item, one);
    EXPECT_EQ(dump(parse(R"js({"x": )js" + text + "}")), R"js({"x":)js" + dump(many) + "}");
  }
}

TEST(Parse, ErrorMessageNeverQuotesTheInput) {
  try {
    (void)parse(R"js({"access_token": "ghp_secret123" "refresh"})js");
    FAIL() << "parsed";
  } catch (const ParseError& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr("ghp_secret123")));
  }
}

}  // namespace
}  // namespace vesk::json
