// User linked ids: their three pieces, splitting them back, fresh suffixes.

#include "revezu/credentials/linked_ids.hpp"
#include "utils/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::revezu {
namespace {

TEST(LinkedIdsTest, AnIdSplitsBackIntoItsUserIdentifier) {
  struct Case {
    const char* user_identifier;
    const char* user_id;
    const char* linked_id;
  };
  const Case kCases[] = {
      {"jdoe-QZKD", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "jdoe-QZKD-1b4e28ba"},
      {"mary-ann-QZKD", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "mary-ann-QZKD-1b4e28ba"},
      {"x-ABCD", "short", "x-ABCD-short"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.linked_id);
    EXPECT_EQ(construct_user_linked_id(c.user_identifier, c.user_id), c.linked_id);
    EXPECT_EQ(get_user_identifier(c.linked_id), c.user_identifier);
  }
  EXPECT_EQ(get_user_identifier("plain"), "plain");
}

TEST(LinkedIdsTest, ASuffixAlreadyTakenIsDrawnAgain) {
  std::vector<std::string> draws = {"ABCD", "WXYZ", "ABCD", "QZKD"};
  std::size_t next = 0;
  const SuffixSource scripted = [&] { return draws.at(next++); };
  EXPECT_EQ(new_user_identifier("jdoe", {"jdoe-ABCD", "jdoe-WXYZ"}, scripted), "jdoe-QZKD");
  EXPECT_EQ(next, 4U);
  next = 0;
  EXPECT_EQ(new_user_identifier("jdoe", {}, scripted), "jdoe-ABCD");
  EXPECT_EQ(next, 1U);
}

TEST(LinkedIdsTest, RandomSuffixesAreFourCapitalLetters) {
  bool varied = false;
  const std::string first = random_suffix();
  for (int i = 0; i < 50; ++i) {
    const std::string suffix = random_suffix();
    ASSERT_EQ(suffix.size(), 4U);
    for (const char c : suffix) EXPECT_TRUE(c >= 'A' && c <= 'Z') << suffix;
    varied = varied || suffix != first;
  }
  EXPECT_TRUE(varied);
}

TEST(LinkedIdsTest, UuidsAreReadInTheirUsualForms) {
  struct Case {
    const char* text;
    const char* canonical;  // null: refused
  };
  const Case kCases[] = {
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
      {"1B4E28BA2FA111D2883F0016D3CCA427", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
      {"{1b4e28ba-2fa1-11d2-883f-0016d3cca427}", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
      {"urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca42", nullptr},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca42g", nullptr},
      {"", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto read = utils::canonical_uuid(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(read);
    } else {
      EXPECT_EQ(read, c.canonical);
    }
  }
}

}  // namespace
}  // namespace vesk::revezu
