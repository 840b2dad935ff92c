#include "cursor_analytics/credentials/basic_auth.hpp"

#include "json/json.hpp"

#include <gtest/gtest.h>

namespace vesk::cursor_analytics::credentials {
namespace {

TEST(BasicAuthAuthentication, HeaderIsBase64OfKeyAndOneColon) {
  struct Case {
    const char* key;
    const char* authorization;
  };
  constexpr Case kCases[]{
      {"key_abc", "Basic a2V5X2FiYzo="},
      {"", "Basic Og=="},                        // a lone colon
      {"a:b", "Basic YTpiOg=="},                 // the key's colon is kept, one more appended
      {"cl\xc3\xa9", "Basic Y2zDqTo="},          // UTF-8 bytes, standard alphabet
      {" padded ", "Basic IHBhZGRlZCA6"},        // nothing trimmed
      {"\xff\xfe>>?", "Basic //4+Pj86"},         // "+" and "/" of the standard alphabet
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    const BasicAuthAuthentication credential(c.key);
    const http::Headers headers = credential.to_headers();
    ASSERT_EQ(headers.size(), 1U);
    EXPECT_EQ(headers.get("Authorization"), c.authorization);
    EXPECT_EQ(credential.get_token(), c.key);
    EXPECT_EQ(credential.get_api_key(), c.key);
  }
}

TEST(BasicAuthAuthentication, JsonTextRoundTripsThroughItsOwnReaderOnly) {
  const BasicAuthAuthentication credential("cl\xc3\xa9:1");
  const std::string text = credential.to_json();
  EXPECT_EQ(text, R"({"type": "BasicAuthAuthentication", "api_key": "cl\u00e9:1"})");
  const auto restored = BasicAuthAuthentication::from_json(text);
  EXPECT_EQ(restored->get_api_key(), "cl\xc3\xa9:1");
  EXPECT_EQ(restored->to_headers().get("Authorization"), credential.to_headers().get("Authorization"));

  // "type" is not looked at by its own reader ...
  EXPECT_EQ(BasicAuthAuthentication::from_json(R"({"type": "Other", "api_key": "k"})")->get_api_key(), "k");
  // ... but the family's reader restores only the bearer kind.
  try {
    (void)vesk::credentials::AuthenticationScheme::from_json(text);
    ADD_FAILURE() << "restored";
  } catch (const vesk::credentials::CredentialFormatError& e) {
    EXPECT_STREQ(e.what(), "Unknown authentication scheme type: BasicAuthAuthentication");
  }
}

TEST(BasicAuthAuthentication, TextsWithoutAKeyMakeNoCredential) {
  EXPECT_THROW((void)BasicAuthAuthentication::from_json("not json"), json::ParseError);
  for (const char* text : {R"({"type": "BearerTokenAuthentication", "token": "t"})", "[]", R"({"api_key": 5})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW((void)BasicAuthAuthentication::from_json(text), vesk::credentials::CredentialFormatError);
  }
}

}  // namespace
}  // namespace vesk::cursor_analytics::credentials
