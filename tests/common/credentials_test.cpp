#include "credentials/bearer.hpp"
#include "credentials/scheme.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vesk::credentials {
namespace {

TEST(BearerTokenAuthentication, HeadersAndCredentialText) {
  struct Case {
    const char* name;
    std::string token;
    const char* text;
  };
  const Case kCases[] = {
      {"plain", "ghp_abc", R"({"type": "BearerTokenAuthentication", "token": "ghp_abc"})"},
      {"empty", "", R"({"type": "BearerTokenAuthentication", "token": ""})"},
      {"non-ASCII and escapes", "tök😀\n\"/",
       R"({"type": "BearerTokenAuthentication", "token": "t\u00f6k\ud83d\ude00\n\"/"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const BearerTokenAuthentication credential(c.token);
    const auto headers = credential.to_headers();
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.get("Authorization"), "Bearer " + c.token);
    EXPECT_EQ(credential.to_json(), c.text);

    const auto restored = AuthenticationScheme::from_json(credential.to_json());
    ASSERT_NE(dynamic_cast<const BearerTokenAuthentication*>(restored.get()), nullptr);
    EXPECT_EQ(restored->get_token(), c.token);
  }
}

TEST(BearerTokenAuthentication, DispatcherKnowsOnlyTheExactTypeName) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case kCases[] = {
      {R"({"type": "bearertokenauthentication", "token": "t"})",
       "Unknown authentication scheme type: bearertokenauthentication"},
      {R"({"type": "GoogleCredentials", "token": "t"})", "Unknown authentication scheme type: GoogleCredentials"},
      {R"({"token": "t"})", "Unknown authentication scheme type: None"},
      {R"({"type": null, "token": "t"})", "Unknown authentication scheme type: None"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    try {
      (void)AuthenticationScheme::from_json(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const CredentialFormatError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    // The class's own reader ignores "type".
    EXPECT_EQ(BearerTokenAuthentication::from_json(c.text)->get_token(), "t");
  }
}

TEST(BearerTokenAuthentication, ReadingIgnoresOtherMembersAndRefusesBrokenText) {
  EXPECT_EQ(AuthenticationScheme::from_json(R"({"extra": 1, "token": "x", "type": "BearerTokenAuthentication"})")
                ->get_token(),
            "x");
  EXPECT_THROW((void)AuthenticationScheme::from_json("{not json"), json::ParseError);
  EXPECT_THROW((void)BearerTokenAuthentication::from_json(R"({"type": "BearerTokenAuthentication"})"),
               CredentialFormatError);
  EXPECT_THROW((void)AuthenticationScheme::from_json("[1]"), CredentialFormatError);
}

}  // namespace
}  // namespace vesk::credentials
