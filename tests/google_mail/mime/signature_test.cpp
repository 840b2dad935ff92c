#include "google_mail/mime/signature.hpp"

#include <gtest/gtest.h>

namespace vesk::google_mail::mime {
namespace {

TEST(InsertSignature, PlacesTheSignatureByTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    const char* body;
    const char* signature;
    const char* expected;
  };
  const Case cases[] = {
      {"closing body tag in capitals before closing html", "<html><BODY>Hi</BODY></html>", "S",
       "<html><BODY>Hi<br><br>S</BODY></html>"},
      {"only the first of two body tags", "a</body>b</body>", "S", "a<br><br>S</body>b</body>"},
      {"closing html tag without body tag", "<p>Hi</p></HTML>", "S", "<p>Hi</p><br><br>S</HTML>"},
      {"opening html tag only", "<html><p>Hi", "S", "<html><p>Hi<br><br>S"},
      {"a longer tag name still counts", "<bodyguard>Hi", "S", "<bodyguard>Hi<br><br>S"},
      {"plain text", "Hi there", "S", "Hi there\n\nS"},
      {"signature with backslashes and dollars", "Hi</body>", "\\1 $0 ${x}", "Hi<br><br>\\1 $0 ${x}</body>"},
      {"empty signature", "Hi</body>", "", "Hi</body>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(insert_signature(c.body, c.signature), c.expected);
  }
}

TEST(ChooseSignature, TheFirstDefaultOrOwnAliasDecides) {
  struct Case {
    const char* name;
    const char* answer;
    const char* expected;
  };
  const Case cases[] = {
      {"default alias", R"({"sendAs":[{"sendAsEmail":"x@b.example","isDefault":true,"signature":"D"}]})", "D"},
      {"own address", R"({"sendAs":[{"sendAsEmail":"x@b.example"},{"sendAsEmail":"me@b.example","signature":"M"}]})",
       "M"},
      {"an empty default signature decides first",
       R"({"sendAs":[{"sendAsEmail":"x@b.example","isDefault":true,"signature":""},)"
       R"({"sendAsEmail":"me@b.example","signature":"M"}]})",
       ""},
      {"no alias decides", R"({"sendAs":[{"sendAsEmail":"x@b.example","signature":"X"}]})", ""},
      {"no list", R"({})", ""},
      {"unexpected shape", R"({"sendAs":"nope"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_signature(json::parse(c.answer), "me@b.example"), c.expected);
  }
}

}  // namespace
}  // namespace vesk::google_mail::mime
