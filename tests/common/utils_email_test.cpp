#include "utils/email.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::utils {
namespace {

TEST(EmailFormat, FollowsTheOneRule) {
  struct Case {
    const char* email;
    bool valid;
  };
  const Case kCases[] = {
      {"jane.doe+tag@mail.example.com", true},
      {"JANE_DOE@EXAMPLE.COM", true},
      {"a@b.co", true},
      {".jane..doe.@example.com", true},  // dots anywhere in the local part
      {"jane@-host-.example.com", true},  // "-" at a label's edge
      {"jane@example", false},            // a one-label domain
      {"jane@example.c", false},          // last label too short
      {"jane@example.c0m", false},        // digits in the last label
      {"jane@example..com", false},
      {" jane@example.com", false},
      {"jane@example.com ", false},
      {"jane@example.com\n", false},  // "$" must not take a trailing line feed
      {"jane@@example.com", false},
      {"\"jane\"@example.com", false},
      {"jane@[127.0.0.1]", false},
      {"jäne@example.com", false},
      {"jane@exämple.com", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(is_valid_email_format(c.email), c.valid);
  }
}

TEST(EmailFormat, ListNeedsAtLeastOneAndAllWellFormed) {
  EXPECT_FALSE(is_valid_emails({}));
  const std::vector<std::string> good = {"a@example.com", "b@example.org"};
  EXPECT_TRUE(is_valid_emails(good));
  const std::vector<std::string> one_bad = {"a@example.com", "not-an-address", "b@example.org"};
  EXPECT_FALSE(is_valid_emails(one_bad));
}

TEST(EmailFormat, HtmlTemplatePutsTheBodyBetweenLineFeeds) {
  EXPECT_EQ(fill_html_template("<p>{x}</p>"), "\n<p>{x}</p>\n");
  EXPECT_EQ(fill_html_template(""), "\n\n");
}

}  // namespace
}  // namespace vesk::utils
