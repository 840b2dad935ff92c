// The name similarity against the scores of python3's difflib.SequenceMatcher
// (no junk function, automatic junk rule on) on the lower-cased texts. The
// expected values were printed by tests/github/similarity_values.py on this
// machine; rerun it to add a case.

#include "github/helpers/statistics/similarity.hpp"
#include "host/runtime/requester_scope.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace vesk::github::statistics {
namespace {

std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

struct Case {
  std::string input;
  std::string candidate;
  double expected;
};

TEST(NameSimilarity, ScoresExactlyAsTheStandardSequenceMatcher) {
  const Case cases[] = {
      {"John Smith", "jsmith", 0.75},
      {"jsmith", "John Smith", 0.75},
      {"OctoCat", "octocat", 1.0},
      {"abcd", "dcba", 0.25},
      {"bca", "abaaac", 0.4444444444444444},
      {"abaaac", "bca", 0.2222222222222222},
      {"cbc", "bac", 0.3333333333333333},
      {"bac", "cbc", 0.6666666666666666},
      {"Ada Lovelace", "ada-l", 0.47058823529411764},
      {"a", "b", 0.0},
      {"", "abc", 0.0},
      {"", "", 1.0},
      {"Jane Doe", "janedoe", 0.9333333333333333},
      {"Bob", "robert", 0.4444444444444444},
      {"STRASSE", "Stra\xc3\x9f""e", 0.7692307692307693},
      {"\xce\x9f""\xce\x94""\xce\x9f""\xce\xa3""", "\xce\xbf""\xce\xb4""\xce\xbf""\xcf\x83""", 0.75},
      {"\xc4\xb0""stanbul", "istanbul", 0.9411764705882353},
      {"M\xc3\xbc""ller", "mueller", 0.7692307692307693},
      {"\xe5\xbc\xb5""\xe5\x81\x89""", "\xe5\xbc\xa0""\xe4\xbc\x9f""", 0.0},
      {std::string("x") + repeat("ab", 150), repeat("ab", 150) + "x", 0.0033222591362126247},
      {"hello world", repeat("a", 210) + "hello world", 0.09482758620689655},
      {"aaaaabcd", std::string("bcd") + repeat("a", 250), 0.022988505747126436},
      {repeat("ab", 150) + "x", std::string("x") + repeat("ab", 150), 0.0033222591362126247},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20) + " | " + c.candidate.substr(0, 20));
    EXPECT_EQ(name_similarity(c.input, c.candidate), c.expected);
  }
}

TEST(NameSimilarity, AFloorPassesOverOnlyCandidatesBelowIt) {
  const std::string long_input = repeat("jsmith", 20000);
  const std::pair<std::string, std::string> pairs[] = {
      {"John Smith", "jsmith"}, {"Bob", "robert"},   {"a", "b"},          {"", ""},
      {"Ada Lovelace", "ada-l"}, {long_input, "jsmith"}, {"j", long_input},
  };
  for (const double floor : {0.0, 0.3, 0.5, 0.75, 0.9}) {
    for (const auto& [input, candidate] : pairs) {
      SCOPED_TRACE(input.substr(0, 20) + " | " + candidate.substr(0, 20) + " @ " + std::to_string(floor));
      const double full = name_similarity(input, candidate);
      const auto at_least = name_similarity_at_least(name_key(input), candidate, floor);
      if (full >= floor) {
        ASSERT_TRUE(at_least.has_value());
        EXPECT_EQ(*at_least, full);
      } else {
        EXPECT_FALSE(at_least.has_value());
      }
    }
  }
}

TEST(NameSimilarity, ReadsIllFormedUtf8AsReplacementCharacters) {
  EXPECT_EQ(code_points("a\xff""b"), std::u32string(U"a\uFFFDb"));
  EXPECT_EQ(code_points("\xe2\x82"), std::u32string(U"\uFFFD"));
  EXPECT_EQ(code_points("\xe2\x82\xac"), std::u32string(U"\u20AC"));
}

// Matching costs the product of the lengths: a pair that takes seconds stops
// at its requester's deadline instead of holding its carrier to the end.
TEST(NameSimilarity, AMatchOverLongTextsStopsAtTheRequestersDeadline) {
  std::u32string a;
  std::u32string b;
  for (char32_t i = 0; i < 100'000; ++i) {
    a.push_back(U'a' + i % 150);
    b.push_back(U'a' + (i * 7) % 150);
  }
  host::runtime::RequesterScope scope(std::make_shared<host::runtime::Requester>(
      std::function<bool()>{}, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  try {
    (void)sequence_ratio(a, b);
    FAIL() << "the match ran past its deadline";
  } catch (const host::runtime::RequesterStopped& stopped) {
    EXPECT_EQ(stopped.reason(), host::runtime::StopReason::deadline);
  }
}

}  // namespace
}  // namespace vesk::github::statistics
