// The small value helpers plugins share: e-mail domain, dictionary merge and
// the cache value codec.

#include "common/cache.hpp"
#include "common/dict.hpp"
#include "common/email.hpp"
#include "host/runtime/executor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::common {
namespace {

TEST(EmailDomain, TextAfterTheOnlyAt) {
  struct Case {
    const char* address;
    std::optional<std::string> domain;
  };
  const Case kCases[] = {
      {"jane@Example.COM", "Example.COM"},
      {"jane@", ""},
      {"@example.com", "example.com"},
      {"jane.example.com", std::nullopt},
      {"a@b@c", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(extract_domain_from_an_email_address(c.address), c.domain);
  }
}

TEST(CombineDictRecursive, FirstWinsSecondFillsIn) {
  struct Case {
    const char* name;
    const char* dict1;
    const char* dict2;
    const char* expected;
  };
  const Case kCases[] = {
      {"empty second", R"({"a":1,"b":{"c":2}})", "{}", R"({"a":1,"b":{"c":2}})"},
      {"empty first", "{}", R"({"a":1,"b":[2]})", R"({"a":1,"b":[2]})"},
      {"map against text keeps the first", R"({"a":{"x":1}})", R"({"a":"t"})", R"({"a":{"x":1}})"},
      {"text against map keeps the first", R"({"a":"t"})", R"({"a":{"x":1}})", R"({"a":"t"})"},
      {"null in the first stays", R"({"a":null})", R"({"a":5,"b":null})", R"({"a":null,"b":null})"},
      {"lists are values", R"({"a":[1]})", R"({"a":[2,3]})", R"({"a":[1]})"},
      {"nested maps merge in place, new keys last", R"({"z":1,"s":{"bold":true,"font":{"size":10}},"y":2})",
       R"({"s":{"italic":false,"font":{"size":12,"unit":"pt"}},"q":0})",
       R"({"z":1,"s":{"bold":true,"font":{"size":10,"unit":"pt"},"italic":false},"y":2,"q":0})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const json::Object dict1 = json::parse(c.dict1).get_object();
    const json::Object dict2 = json::parse(c.dict2).get_object();
    // dump keeps member order, so this also pins the order of the result.
    EXPECT_EQ(json::dump(combine_dict_recursive(dict1, dict2)), json::dump(json::parse(c.expected)));
    EXPECT_EQ(json::dump(dict1), json::dump(json::parse(c.dict1))) << "inputs are not changed";
  }
}

TEST(CombineDictRecursive, MapsAsDeepAsTheJsonReaderAcceptsMergeOnAFibersStack) {
  // Both hold one chain of maps, the second with an extra key at the bottom.
  const std::size_t depth = json::kMaxDepth - 1;
  json::Object first{{"kept", 1}};
  json::Object second{{"kept", 2}, {"filled", 3}};
  for (std::size_t i = 0; i < depth; ++i) {
    first = json::Object{{"m", std::move(first)}};
    second = json::Object{{"m", std::move(second)}};
  }
  host::runtime::Executor executor(1);
  const json::Object merged = executor.submit([&] { return combine_dict_recursive(first, second); }).get();
  const json::Value* bottom = &merged.at("m");
  while (bottom->as_object().contains("m")) bottom = &bottom->at("m");
  EXPECT_EQ(json::dump(*bottom), R"({"kept":1,"filled":3})");
}

TEST(CacheCodec, StoredFormAndExactRoundTrip) {
  struct Case {
    const char* name;
    json::Value value;
    const char* stored;
  };
  json::Object nested;
  nested["a"] = json::Array{1, 2.0, nullptr, true};
  nested["b"] = "é😀";
  const Case kCases[] = {
      {"plain text stays as it is", json::String("hello world"), "hello world"},
      {"empty text", json::String(""), ""},
      {"text that looks like a number is quoted", json::String("42"), "\"42\""},
      {"text that looks like true", json::String("true"), "\"true\""},
      {"text that looks like null", json::String("null"), "\"null\""},
      {"text holding an object", json::String(R"({"a": 1})"), R"("{\"a\": 1}")"},
      {"text holding a JSON string", json::String("\"q\""), R"("\"q\"")"},
      {"text that looks like NaN", json::String("NaN"), "\"NaN\""},
      {"number", json::Value(42), "42"},
      {"real", json::Value(2.5), "2.5"},
      {"null", json::Value(nullptr), "null"},
      {"false", json::Value(false), "false"},
      {"map in Python layout", json::Value(nested),
       R"({"a": [1, 2.0, null, true], "b": "\u00e9\ud83d\ude00"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string stored = serialize_cache_data(c.value);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(deserialize_cache_data(stored), c.value);
  }
}

// Non-finite reals are stored as standard JSON (null, the largest doubles);
// the words NaN and Infinity, which earlier versions stored, still read back.
TEST(CacheCodec, NonFiniteRealsAreStoredAsJsonAndOldWordsStillRead) {
  json::Object value;
  value["nan"] = std::nan("");
  value["list"] = json::Array{std::numeric_limits<double>::infinity(), nullptr,
                              -std::numeric_limits<double>::infinity(), "NaN"};
  const std::string stored = serialize_cache_data(value);
  EXPECT_EQ(stored, R"({"nan": null, "list": [1.7976931348623157e+308, null, -1.7976931348623157e+308, "NaN"]})");
  EXPECT_NO_THROW((void)json::parse(stored));
  const json::Value read = deserialize_cache_data(stored);
  EXPECT_TRUE(read.at("nan").is_null());
  EXPECT_EQ(read.at("list").at(0).as_double(), std::numeric_limits<double>::max());

  const json::Value back =
      deserialize_cache_data(R"({"nan": NaN, "list": [Infinity, null, -Infinity, "NaN"], "after": null})");
  ASSERT_TRUE(back.is_object());
  EXPECT_TRUE(std::isnan(back.at("nan").as_double()));
  const auto& list = back.at("list").as_array();
  EXPECT_EQ(list[0].as_double(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(list[1].is_null());
  EXPECT_EQ(list[2].as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(list[3], json::Value("NaN"));
  EXPECT_TRUE(back.at("after").is_null());
  EXPECT_EQ(deserialize_cache_data("-Infinity").as_double(), -std::numeric_limits<double>::infinity());
}

TEST(CacheCodec, ReadsWhatOthersStored) {
  // Plain text written straight into the cache, and JSON written by a worker.
  EXPECT_EQ(deserialize_cache_data("not json {"), json::Value("not json {"));
  EXPECT_EQ(deserialize_cache_data("[1, \"a\"]"), json::parse(R"([1,"a"])"));
  EXPECT_EQ(deserialize_cache_data("NaNa"), json::Value("NaNa"));
}

TEST(CacheCodec, RefusesBytesThatAreNotUtf8) {
  EXPECT_THROW((void)deserialize_cache_data(std::string("\xff\xfe", 2)), std::invalid_argument);
  EXPECT_THROW((void)serialize_cache_data(json::String(std::string("\xc3", 1))), std::invalid_argument);
}

}  // namespace
}  // namespace vesk::common
