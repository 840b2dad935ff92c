// Expected texts were produced once by Python's json.dumps for the same values
// and are kept here as data: cache keys and digests depend on them byte for byte.

#include "json/float_text.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vesk::json {
namespace {

struct FloatCase {
  double value;
  const char* expected;
};

constexpr double kInf = std::numeric_limits<double>::infinity();

const FloatCase kFloatCases[] = {
    {1.0, "1.0"},
    {0.1, "0.1"},
    {0.1 + 0.2, "0.30000000000000004"},
    {1.0 / 3, "0.3333333333333333"},
    {2.5, "2.5"},
    {-1.5, "-1.5"},
    {100.0, "100.0"},
    {123456789.0, "123456789.0"},
    {123456.789, "123456.789"},
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    // Fixed notation while the point sits 4 places left to 16 places right.
    {0.0001, "0.0001"},
    {1e-05, "1e-05"},
    {1e-7, "1e-07"},
    {-123.456e-10, "-1.23456e-08"},
    {1e15, "1000000000000000.0"},
    {9999999999999998.0, "9999999999999998.0"},
    {9007199254740993.0, "9007199254740992.0"},
    {1e16, "1e+16"},
    {12345678901234567.0, "1.2345678901234568e+16"},
    {1e22, "1e+22"},
    {1.5e300, "1.5e+300"},
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    {1e-310, "1e-310"},
    {5e-324, "5e-324"},
};

TEST(PythonFloat, MatchesPythonRepr) {
  for (const FloatCase& c : kFloatCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(python_float(c.value), c.expected);
    // Every writer uses the same float text.
    EXPECT_EQ(dump(Value(c.value)), c.expected);
    EXPECT_EQ(dump_python(Value(c.value)), c.expected);
  }
}

// repr() has words for the others; JSON has none, so the writers put a
// number that reads back, or null, in their place.
TEST(PythonFloat, NonFiniteValuesHaveJsonTextsOfTheirOwn) {
  struct Case {
    double value;
    const char* repr;
    const char* json;
  };
  const Case kCases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "null"},
      {kInf, "Infinity", "1.7976931348623157e+308"},
      {-kInf, "-Infinity", "-1.7976931348623157e+308"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.repr);
    EXPECT_EQ(python_float(c.value), c.repr);
    EXPECT_EQ(dump(Value(c.value)), c.json);
    EXPECT_EQ(dump_python(Value(c.value)), c.json);
    EXPECT_EQ(pretty(Value(c.value)), c.json);
  }
}

enum class Form {
  kCompact,
  kPretty,
  kPythonDefault,
  kPythonSorted,
  kPythonIndent2,
  kPythonIndent0,
  kPythonIndent4Sorted,
  kPythonUtf8,
};

std::string render(const Value& value, Form form) {
  switch (form) {
    case Form::kCompact: return dump(value);
    case Form::kPretty: return pretty(value);
    case Form::kPythonDefault: return dump_python(value);
    case Form::kPythonSorted: return dump_python(value, {.sort_keys = true});
    case Form::kPythonIndent2: return dump_python(value, {.indent = 2});
    case Form::kPythonIndent0: return dump_python(value, {.indent = 0});
    case Form::kPythonIndent4Sorted: return dump_python(value, {.sort_keys = true, .indent = 4});
    case Form::kPythonUtf8: return dump_python(value, {.ensure_ascii = false});
  }
  return {};
}

constexpr const char* kMixed =
    R"js({"b": 1, "a": [1, 2.5, "x", -0.0, 1e-05], "c": {"z": null, "y": true, "x": false}})js";
constexpr const char* kEmpty = R"js({"a": [], "b": {}, "c": [[], {}], "d": [{}]})js";
constexpr const char* kUnicode =
    R"js({"name": "Zo\u00eb \ud83d\ude00 \u65e5\u672c", "k\u00e9y": "/path\\to\"q\""})js";
constexpr const char* kControl = R"js(["\u0000\u001f\b\f\n\r\t\u007f", "\u2028\u2029"])js";
constexpr const char* kInts =
    R"js([9223372036854775807, -9223372036854775808, 18446744073709551615, 0, -1])js";
constexpr const char* kKeys =
    R"js({"\u00e9": 1, "z": 2, "A": 3, "\ud83d\ude00": 4, "\uffff": 5, "": 6})js";

struct DumpCase {
  const char* input;
  Form form;
  const char* expected;
};

const DumpCase kDumpCases[] = {
    {kMixed, Form::kPythonDefault,
     "{\"b\": 1, \"a\": [1, 2.5, \"x\", -0.0, 1e-05], \"c\": {\"z\": null, \"y\": true, \"x\": false}}"},
    {kMixed, Form::kPythonSorted,
     "{\"a\": [1, 2.5, \"x\", -0.0, 1e-05], \"b\": 1, \"c\": {\"x\": false, \"y\": true, \"z\": null}}"},
    {kMixed, Form::kPythonIndent2,
     "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.5,\n    \"x\",\n    -0.0,\n    1e-05\n  ],\n  \"c\": "
     "{\n    \"z\": null,\n    \"y\": true,\n    \"x\": false\n  }\n}"},
    {kMixed, Form::kPythonIndent0,
     "{\n\"b\": 1,\n\"a\": [\n1,\n2.5,\n\"x\",\n-0.0,\n1e-05\n],\n\"c\": {\n\"z\": null,\n\"y\": "
     "true,\n\"x\": false\n}\n}"},
    {kMixed, Form::kPythonIndent4Sorted,
     "{\n    \"a\": [\n        1,\n        2.5,\n        \"x\",\n        -0.0,\n        1e-05\n    ],\n "
     "   \"b\": 1,\n    \"c\": {\n        \"x\": false,\n        \"y\": true,\n        \"z\": null\n    "
     "}\n}"},
    {kMixed, Form::kCompact,
     "{\"b\":1,\"a\":[1,2.5,\"x\",-0.0,1e-05],\"c\":{\"z\":null,\"y\":true,\"x\":false}}"},
    {kMixed, Form::kPretty,
     "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    2.5,\n    \"x\",\n    -0.0,\n    1e-05\n  ],\n  \"c\": "
     "{\n    \"z\": null,\n    \"y\": true,\n    \"x\": false\n  }\n}"},
    {kEmpty, Form::kPythonDefault, "{\"a\": [], \"b\": {}, \"c\": [[], {}], \"d\": [{}]}"},
    {kEmpty, Form::kPythonIndent2,
     "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    [],\n    {}\n  ],\n  \"d\": [\n    {}\n  ]\n}"},
    {kEmpty, Form::kCompact, "{\"a\":[],\"b\":{},\"c\":[[],{}],\"d\":[{}]}"},
    {kUnicode, Form::kPythonDefault,
     "{\"name\": \"Zo\\u00eb \\ud83d\\ude00 \\u65e5\\u672c\", \"k\\u00e9y\": \"/path\\\\to\\\"q\\\"\"}"},
    {kUnicode, Form::kPythonUtf8, "{\"name\": \"Zoë 😀 日本\", \"kéy\": \"/path\\\\to\\\"q\\\"\"}"},
    {kUnicode, Form::kCompact, "{\"name\":\"Zoë 😀 日本\",\"kéy\":\"/path\\\\to\\\"q\\\"\"}"},
    {kControl, Form::kPythonDefault, "[\"\\u0000\\u001f\\b\\f\\n\\r\\t\\u007f\", \"\\u2028\\u2029\"]"},
    {kControl, Form::kPythonUtf8,
     "[\"\\u0000\\u001f\\b\\f\\n\\r\\t\177\", \"\342\200\250\342\200\251\"]"},
    {kControl, Form::kCompact, "[\"\\u0000\\u001f\\b\\f\\n\\r\\t\177\",\"\342\200\250\342\200\251\"]"},
    {kInts, Form::kPythonDefault,
     "[9223372036854775807, -9223372036854775808, 18446744073709551615, 0, -1]"},
    {kInts, Form::kCompact, "[9223372036854775807,-9223372036854775808,18446744073709551615,0,-1]"},
    // Python sorts by code point; U+FFFF comes before the emoji.
    {kKeys, Form::kPythonSorted,
     "{\"\": 6, \"A\": 3, \"z\": 2, \"\\u00e9\": 1, \"\\uffff\": 5, \"\\ud83d\\ude00\": 4}"},
    {kKeys, Form::kPythonIndent4Sorted,
     "{\n    \"\": 6,\n    \"A\": 3,\n    \"z\": 2,\n    \"\\u00e9\": 1,\n    \"\\uffff\": 5,\n    "
     "\"\\ud83d\\ude00\": 4\n}"},
    {kKeys, Form::kCompact, "{\"é\":1,\"z\":2,\"A\":3,\"😀\":4,\"\357\277\277\":5,\"\":6}"},
    {R"js("x")js", Form::kPythonIndent2, "\"x\""},
    {"[]", Form::kPythonIndent2, "[]"},
    {"{}", Form::kPretty, "{}"},
};

TEST(Dump, MatchesPythonText) {
  for (const DumpCase& c : kDumpCases) {
    SCOPED_TRACE(std::string(c.input) + " form " + std::to_string(static_cast<int>(c.form)));
    EXPECT_EQ(render(parse(c.input), c.form), c.expected);
  }
}

TEST(Dump, CompactTextParsesBackToTheSameValue) {
  for (const DumpCase& c : kDumpCases) {
    SCOPED_TRACE(c.input);
    const Value value = parse(c.input);
    EXPECT_EQ(parse(dump(value)), value);
    EXPECT_EQ(parse(dump_python(value, {.sort_keys = true, .indent = 1})), value);
  }
}

// Strings built from outside bytes may hold sequences that are not UTF-8;
// the output must stay valid UTF-8. Expected texts are Python's for the same
// bytes decoded with errors="replace".
struct BrokenUtf8Case {
  const char* bytes;
  const char* python;
  const char* compact;
};

const BrokenUtf8Case kBrokenUtf8Cases[] = {
    {"a\xff" "b\xe2\x82", "\"a\\ufffdb\\ufffd\"", "\"a\357\277\275b\357\277\275\""},
    {"\xc0\xaf", "\"\\ufffd\\ufffd\"", "\"\357\277\275\357\277\275\""},
    {"\xed\xa0\x80x", "\"\\ufffd\\ufffd\\ufffdx\"", "\"\357\277\275\357\277\275\357\277\275x\""},
    {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
     "\"\357\277\275\357\277\275\357\277\275\357\277\275\""},
    {"ok\xe2\x82\xac", "\"ok\\u20ac\"", "\"ok\342\202\254\""},
};

TEST(Dump, IllFormedUtf8BecomesReplacementCharacter) {
  for (const BrokenUtf8Case& c : kBrokenUtf8Cases) {
    SCOPED_TRACE(c.python);
    const Value value = String(c.bytes);
    EXPECT_EQ(dump_python(value), c.python);
    EXPECT_EQ(dump(value), c.compact);
    EXPECT_NO_THROW((void)parse(dump(value)));
  }
}

// Plain text is passed over several bytes at a time: a byte that needs a look of its own
// is found at any place within a long run, and the bytes next to the special ones (" " by
// the control characters, "!" and "#" by the quote, "[" and "]" by the backslash, "~" by
// DEL) pass as they are.
TEST(Dump, EveryByteThatNeedsALookIsFoundWithinLongPlainText) {
  struct Special {
    std::string bytes;
    std::string compact;       // as dump writes it
    std::string ascii_python;  // as dump_python writes it, escaping all but ASCII
  };
  const Special kSpecials[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\x7f", "\x7f", "\\u007f"},
      {"\xc3\xa9", "\xc3\xa9", "\\u00e9"},
      {"\xff", "\xef\xbf\xbd", "\\ufffd"},
  };
  const std::string filler = " !#[]~az !#[]~az !#[]~az";
  for (const Special& special : kSpecials) {
    for (std::size_t at = 0; at <= 17; ++at) {
      SCOPED_TRACE(special.ascii_python + " at " + std::to_string(at));
      const std::string before = filler.substr(0, at);
      const std::string after = filler.substr(at);
      const Value value = String(before + special.bytes + after);
      EXPECT_EQ(dump(value), "\"" + before + special.compact + after + "\"");
      EXPECT_EQ(dump_python(value), "\"" + before + special.ascii_python + after + "\"");
    }
  }
}

TEST(Dump, KeysKeepInsertionOrderAndReplacedValuesKeepTheirPlace) {
  Object object;
  object["z"] = 1;
  object["a"] = 2;
  object["m"] = 3;
  object["z"] = "again";
  EXPECT_EQ(dump(object), R"js({"z":"again","a":2,"m":3})js");
}

// The literal of a value's text is written in pieces: every value, and texts long enough
// that pieces end in the middle of a string, a run of escapes or a character, give the
// literal the text itself would give, and sizes that say how long both are.
TEST(DumpQuoted, WritesTheLiteralOfTheCompactText) {
  std::string quotes_and_escapes;
  while (quotes_and_escapes.size() < 300'000) quotes_and_escapes += "\"\\\x01\n\xe2\x82\xac/\xff";
  Array long_array;
  for (int i = 0; i < 20'000; ++i) long_array.emplace_back(Object{{"k\"ey", i}, {"v", "a\\b"}});
  std::vector<Value> values;
  for (const DumpCase& c : kDumpCases) values.push_back(parse(c.input));
  values.emplace_back(String(quotes_and_escapes));
  values.emplace_back(String(std::string(200'000, 'x')));
  values.emplace_back(std::move(long_array));
  for (const Value& value : values) {
    const std::string text = dump(value);
    SCOPED_TRACE(text.substr(0, 80));
    std::string literal = "prefix";
    append_dump_quoted(literal, value);
    EXPECT_EQ(literal, "prefix" + dump(Value(text)));
    const DumpSize size = dump_size(value);
    EXPECT_EQ(size.text, text.size());
    EXPECT_EQ(size.quoted, literal.size() - 6);
  }
}

TEST(DumpQuoted, StringLiteralSizeIsWhatDumpWrites) {
  for (const std::string& text : {std::string(), std::string("plain"), std::string("\"\\\b\f\n\r\t\x01\x1f\x7f"),
                                 std::string("\xe2\x82\xac \xf0\x9f\x98\x80"), std::string("a\xff" "b\xe2\x82"),
                                 std::string(1000, '\x01')}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(string_literal_size(text), dump(Value(text)).size());
  }
}

}  // namespace
}  // namespace vesk::json
