// The HR credential's headers and the stored integration text.

#include "ruvika/credentials/auth.hpp"

#include <gtest/gtest.h>

namespace vesk::ruvika::credentials {
namespace {

TEST(RuvikaCredentialsTest, HeadersAreTheThreeInOrder) {
  const RuvikaCredentials credentials{"a", "r", "acme", std::nullopt};
  http::Headers headers = credentials.get_headers();
  std::vector<std::pair<std::string, std::string>> entries(headers.begin(), headers.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{
                         {"Authorization", "Bearer a"}, {"Tenant", "acme"}, {"Content-Type", "application/json"}}));
  headers.set("Tenant", "other");
  EXPECT_EQ(credentials.get_headers().get("Tenant"), "acme");
  EXPECT_EQ(json::dump(credentials.get_auth_data()), R"({"access_token":"a","refresh_token":"r","tenant":"acme"})");
}

TEST(StoredTextTest, TenantTakesTheAnswersPlaceAndTheExpiryFollows) {
  const auto now = common::oauth::TimePoint(std::chrono::seconds(1'781'301'900));
  const json::Object answer =
      json::parse(R"({"access_token": "a", "tenant": "theirs", "expires_in": 60, "scope": "all, users:read"})")
          .as_object();
  EXPECT_EQ(write_auth_string(build_auth_data(answer, "ours", now)),
            R"({"access_token": "a", "tenant": "ours", "expires_in": 60, "scope": "all, users:read", )"
            R"("expires_at": "2026-06-12T22:06:00Z"})");
  EXPECT_EQ(write_auth_string(build_auth_data(json::Object{{"access_token", "\xc3\xa9"}}, "ours", now)),
            R"({"access_token": "\u00e9", "tenant": "ours"})");
}

TEST(StoredTextTest, ScopesSplitAtEveryCommaUntrimmed) {
  struct Case {
    const char* answer;
    std::vector<std::string> scopes;
  };
  const Case cases[] = {
      {R"({"scope": "all, users:read"})", {"all", " users:read"}},
      {R"({"scope": "a,,b"})", {"a", "", "b"}},
      {R"({"scope": ""})", {""}},
      {R"({})", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(split_scope(json::parse(c.answer).as_object()), c.scopes);
  }
}

TEST(StoredTextTest, ReadingRefusesTextThatIsNoObject) {
  EXPECT_THROW((void)read_auth_string(std::string("not json")), std::invalid_argument);
  EXPECT_THROW((void)read_auth_string(std::string("[1]")), std::invalid_argument);
  EXPECT_THROW((void)read_auth_string(std::nullopt), std::invalid_argument);
  host::store::ThirdPartyIntegrationAuth record;
  record.auth_string = R"({"access_token": "a", "tenant": 5})";
  const auto credentials = RuvikaCredentials::from_stored(record);
  EXPECT_EQ(credentials.access_token, "a");
  EXPECT_FALSE(credentials.refresh_token);
  EXPECT_FALSE(credentials.tenant);
}

}  // namespace
}  // namespace vesk::ruvika::credentials
