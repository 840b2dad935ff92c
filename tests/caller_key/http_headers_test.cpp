#include "caller_key/http_headers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vesk::caller_key {
namespace {

TEST(HttpHeaders, LookupIgnoresLetterCaseOfNamesOnly) {
  const HttpHeaders headers(HeaderPairs{{"X-Api-Key", "k1"}, {"Accept", "a"}, {"accept", "b"}, {"Host", "h"},
                                        {"X-Empty", ""}, {"X-Spaced", "  v  "}, {"X-ÄRGER", "u"}});
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  const Case kCases[] = {
      {"X-Api-Key", "k1"}, {"x-api-key", "k1"},   {"X-API-KEY", "k1"},    {"x_api_key", std::nullopt},
      {"host", "h"},       {"x-empty", ""},       {"x-spaced", "  v  "}, {"x-ärger", "u"},
      {"missing", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headers.get_header(c.name), c.expected);
  }
  EXPECT_EQ(headers.accept(), std::optional<std::string>("b"));
  EXPECT_FALSE(headers.authorization().has_value());
  EXPECT_FALSE(headers.content_type().has_value());
}

TEST(HttpHeaders, KeepsNoLinkToTheGivenMap) {
  HeaderPairs given{{"Authorization", "Bearer t"}};
  const HttpHeaders headers(given);
  given[0].second = "changed";
  EXPECT_EQ(headers.authorization(), std::optional<std::string>("Bearer t"));
}

// The serving side looks headers up where they arrived; it must find what the
// lower-cased copy finds.
TEST(HttpHeaders, FindInAgreesWithTheLowerCasedCopy) {
  const HeaderPairs kLists[] = {
      {},
      {{"X-Api-Key", "k1"}, {"Accept", "a"}, {"accept", "b"}, {"ACCEPT", "c"}, {"Host", "h"}},
      {{"x-api-key", "first"}, {"X-API-KEY", "second"}},
      {{"X-Api-\u212Aey", "kelvin"}, {"X-ÄRGER", "u"}, {"x-ärger", "v"}, {"X-Api-Key2", "no"}},
      {{"X_Api_Key", "underscore"}, {"X-Api-Key ", "space"}, {"", "empty name"}},
  };
  const char* const kNames[] = {"X-Api-Key", "x-api-key", "accept", "ACCEPT", "x-ärger", "X-ÄRGER", "x_api_key",
                                "host",      "",          "missing"};
  for (const HeaderPairs& list : kLists) {
    const HttpHeaders lowered(list);
    for (const char* name : kNames) {
      SCOPED_TRACE(::testing::PrintToString(list) + " " + name);
      const std::string* found = HttpHeaders::find_in(list, name);
      const std::optional<std::string> expected = lowered.get_header(name);
      ASSERT_EQ(found != nullptr, expected.has_value());
      if (found != nullptr) {
        EXPECT_EQ(*found, *expected);
      }
    }
  }
}

}  // namespace
}  // namespace vesk::caller_key
