#include "common/mimetypes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vesk::common {
namespace {

TEST(MimeTypes, AliasesAreTheFirstMember) {
  struct Case {
    MimeType alias;
    MimeType member;
    const char* name;
  };
  const Case kCases[] = {
      {MimeTypes::MD, MimeTypes::MARKDOWN, "MARKDOWN"},
      {MimeTypes::JPG, MimeTypes::JPEG, "JPEG"},
      {MimeTypes::RB, MimeTypes::RUBY, "RUBY"},
      {MimeTypes::OCTET_STREAM, MimeTypes::DB, "DB"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.alias, c.member);
    EXPECT_EQ(c.alias.name(), c.name);
  }
}

TEST(MimeTypes, LookupByExactText) {
  EXPECT_EQ(MimeTypes::from_value("text/markdown").name(), "MARKDOWN");
  EXPECT_EQ(MimeTypes::from_value("application/octet-stream").name(), "DB");
  EXPECT_THROW((void)MimeTypes::from_value("Text/Plain"), std::invalid_argument);
  EXPECT_THROW((void)MimeTypes::from_value(" text/plain"), std::invalid_argument);
  EXPECT_FALSE(MimeTypes::find("text/unknown").has_value());
}

TEST(MimeTypes, MemberStandsForItsText) {
  std::ostringstream formatted;
  formatted << "mimeType='" << MimeTypes::GOOGLE_DOCS << "'";
  EXPECT_EQ(formatted.str(), "mimeType='application/vnd.google-apps.document'");
  EXPECT_EQ(MimeTypes::GOOGLE_DOCS, std::string_view("application/vnd.google-apps.document"));

  std::map<MimeType, int, std::less<>> by_member;
  by_member[MimeTypes::MARKDOWN] = 1;
  by_member[MimeTypes::MD] = 2;
  ASSERT_EQ(by_member.size(), 1u);
  EXPECT_EQ(by_member.find(std::string_view("text/markdown"))->second, 2);

  std::unordered_map<std::string, int> by_text{{"image/jpeg", 7}};
  EXPECT_EQ(by_text.at(MimeTypes::JPG.str()), 7);
}

TEST(MimeTypes, ListingHasEachMemberOnceInOrder) {
  const auto& members = MimeTypes::members();
  ASSERT_EQ(members.size(), 57u);
  EXPECT_EQ(members.front().name(), "GOOGLE_DOCS");
  EXPECT_EQ(members.back().name(), "IPYNB");
  std::map<std::string_view, int> seen;
  for (const MimeType& member : members) ++seen[member.value()];
  EXPECT_EQ(seen.size(), members.size());
}

}  // namespace
}  // namespace vesk::common
