#include "json/functions.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk::json {
namespace {

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The snake_case rule for ASCII keys, one step after the other, as documented.
std::string snake_case_step_by_step(std::string_view key) {
  std::string split;
  std::size_t i = 0;
  while (i < key.size()) {
    if (key[i] != '\n' && i + 2 < key.size() && upper(key[i + 1]) && lower(key[i + 2])) {
      std::size_t end = i + 3;
      while (end < key.size() && lower(key[end])) ++end;
      split += key[i];
      split += '_';
      split += key.substr(i + 1, end - i - 1);
      i = end;
    } else {
      split += key[i++];
    }
  }
  std::string joined;
  for (std::size_t j = 0; j < split.size(); ++j) {
    joined += split[j];
    if ((lower(split[j]) || digit(split[j])) && j + 1 < split.size() && upper(split[j + 1])) joined += '_';
  }
  for (char& c : joined) {
    if (upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return joined;
}

// Every key of up to six characters from letters of both cases, a digit, "_" and
// a line feed, converted into one reused buffer: a step that runs together with
// another, or text left over from a longer key, shows here.
TEST(SnakeCaseInto, AgreesWithTheRuleStepByStepForEveryShortKey) {
  constexpr std::string_view kAlphabet = "aB1_\nC";
  std::string out;
  std::string key;
  const auto visit = [&](auto&& self, std::size_t length) -> void {
    const std::string expected = snake_case_step_by_step(key);
    const std::string before = out;
    if (snake_case_into(key, out)) {
      EXPECT_EQ(out, expected) << "key " << testing::PrintToString(key);
    } else {
      EXPECT_EQ(key, expected) << "key " << testing::PrintToString(key);
      EXPECT_EQ(out, before) << "an unchanged key wrote into the buffer";
    }
    if (length == 6) return;
    for (const char c : kAlphabet) {
      key.push_back(c);
      self(self, length + 1);
      key.pop_back();
    }
  };
  visit(visit, 0);
}

struct SnakeDumpCase {
  const char* name;
  const char* data;
};

const SnakeDumpCase kSnakeDumpCases[] = {
    {"scalars", R"js("someText")js"},
    {"empty containers", R"js([{}, [], {"aB": {}}])js"},
    {"keys already snake_case, values untouched", R"js({"user_id": "camelCase", "items": [1, 2.5, null, true]})js"},
    {"keys at every depth",
     R"js({"userId": 1, "repoList": [{"fullName": "a/b", "ownerInfo": {"loginName": "x"}}, "plainText", [{"innerKey": null}]]})js"},
    {"an unchanged object inside a changed one and the other way round",
     R"js({"outerKey": {"plain": {"innerKey": 1}}, "plain": {"deepKey": {"deeperKey": 2}}})js"},
    {"a later key meeting an earlier one takes its place", R"js({"userId": 1, "other": 2, "user_id": 3})js"},
    {"an earlier snake key met by a later converted one", R"js({"user_id": 1, "userId": 2, "x": 3})js"},
    {"two converted keys meeting, with nested keys to convert",
     R"js({"aB": {"cD": 1}, "a_b": 2, "A_B": {"eF": [{"gH": 3}]}})js"},
    {"meeting keys inside an array inside a meeting object",
     R"js({"listOf": [{"xY": 1, "x_y": 2}], "list_of": [{"pQ": {"rS": 3}}]})js"},
    {"keys beyond ASCII", R"js({"ÄnderungsDatum": 1, "straßeName": 2, "ΣΟΦΟΣ": {"ÉtatCivil": 3}})js"},
    {"keys needing escapes", R"js({"quote\"Key": 1, "new\nLine": 2, "tab\tKey": 3})js"},
    {"many keys, none meeting",
     R"js({"k0A": 0, "k1A": 1, "k2A": 2, "k3A": 3, "k4A": 4, "k5A": 5, "k6A": 6, "k7A": 7, "k8A": 8, "k9A": 9,
          "k10A": 10, "k11A": 11, "k12A": 12, "k13A": 13, "k14A": 14, "k15A": 15, "k16A": 16, "k17A": 17})js"},
    {"many keys, the first and the last meeting",
     R"js({"k0A": 0, "k1A": 1, "k2A": 2, "k3A": 3, "k4A": 4, "k5A": 5, "k6A": 6, "k7A": 7, "k8A": 8, "k9A": 9,
          "k10A": 10, "k11A": 11, "k12A": 12, "k13A": 13, "k14A": 14, "k15A": 15, "k16A": 16, "k0_a": 17})js"},
};

// Every case appended by `append` after existing text gives that text and then
// what `expected` gives for the case.
template <class Append, class Expected>
void expect_appends_for_every_case(Append append, Expected expected) {
  for (const SnakeDumpCase& c : kSnakeDumpCases) {
    SCOPED_TRACE(c.name);
    const Value data = parse(c.data);
    std::string written = "prefix:";
    append(written, data);
    EXPECT_EQ(written, "prefix:" + expected(data));
  }
}

TEST(AppendDumpSnakeCase, WritesWhatTheConvertedCopyGives) {
  expect_appends_for_every_case([](std::string& out, const Value& data) { append_dump_snake_case(out, data); },
                                [](const Value& data) { return dump(convert_keys_to_snake_case(data)); });
}

// A thread keeps the keys it converted for the next answer; answers of other
// shapes written in turn must not pick up each other's keys.
TEST(AppendDumpSnakeCase, AnswersOfOtherShapesInTurn) {
  const char* const kTexts[] = {
      R"js({"aB": {"cD": 1}, "eF": [{"gH": 2}]})js",
      R"js({"xY": {"zW": 1}, "e_f": [{"gh": 2}]})js",
      R"js({"a_b": {"cD": 1, "c_d": 2}, "eF": [{"gH": 2, "iJ": 3}]})js",
      R"js([{"aB": 1}, {"Ab": 2}, {"AB": 3}, {"ab": 4}])js",
      // Whether keys meet is remembered per place: a key taken at that place by an
      // object inside another answer must not leave the last answer's verdict standing.
      R"js({"aB": 1, "cD": 2})js",
      R"js({"aB": {"a_b": 1}})js",
      R"js({"aB": 1, "a_b": 2})js",
  };
  for (int round = 0; round < 2; ++round) {
    for (const char* text : kTexts) {
      SCOPED_TRACE(text);
      const Value data = parse(text);
      std::string written;
      append_dump_snake_case(written, data);
      EXPECT_EQ(written, dump(convert_keys_to_snake_case(data)));
    }
  }
}

TEST(AppendDump, AppendsWhatDumpGives) {
  expect_appends_for_every_case([](std::string& out, const Value& data) { append_dump(out, data); },
                                [](const Value& data) { return dump(data); });
}

}  // namespace
}  // namespace vesk::json
