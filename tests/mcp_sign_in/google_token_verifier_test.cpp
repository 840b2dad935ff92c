#include "mcp_sign_in/google_token_verifier.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_google_signin.hpp"
#include "fakes/google_refusal.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request.hpp"

namespace vesk::mcp_sign_in {
namespace {

using fakes::FakeGoogleSignIn;

constexpr const char* kClientId = "our-client.apps.googleusercontent.com";

class GoogleTokenVerifierTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::shared_ptr<http::Client> client_for(const std::string& remap) const {
    return http::make_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", remap}}, false));
  }

  FakeGoogleSignIn google_{kClientId, "secret"};
  GoogleTokenVerifier verifier_{client_for(google_.remap()), kClientId, {"openid"}};
  web::Request request_ = web::make_request("POST", "/mcp");
};

TEST_F(GoogleTokenVerifierTest, DescribesATokenIssuedToUs) {
  const std::string token = google_.issue_access_token({"42", "ada@vesk.io", true, "Ada"}, kClientId);
  const auto record = verifier_.verify_token(token, request_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->token, token);
  EXPECT_EQ(record->client_id, kClientId);
  EXPECT_EQ(record->scopes, (std::vector<std::string>{"openid", "https://www.googleapis.com/auth/userinfo.email",
                                                      "https://www.googleapis.com/auth/userinfo.profile"}));
  EXPECT_EQ(record->claims.at("sub"), "42");
  EXPECT_EQ(record->claims.at("email"), "ada@vesk.io");
  EXPECT_EQ(record->claims.at("email_verified"), true);
  EXPECT_EQ(record->claims.at("name"), "Ada");
  EXPECT_EQ(record->claims.at("google_user_data").at("email"), "ada@vesk.io");
  EXPECT_EQ(record->expires_at, 4102444800);

  // The token travels in a form body and a header, never in a URL.
  for (const auto& seen : google_.server().requests()) EXPECT_EQ(seen.target.find(token), std::string::npos);
}

// The fake's user info refuses a parameter the method lacks, as Google does.
TEST_F(GoogleTokenVerifierTest, FakeUserInfoRefusesParametersItDoesNotDefine) {
  const std::string token = google_.issue_access_token({}, kClientId);
  const auto client = client_for(google_.remap());
  struct Case {
    const char* query;
    const char* unknown;  // empty: accepted
  };
  for (const Case& c : {Case{"", ""}, Case{"?alt=json", ""}, Case{"?personFields=names", "personFields"}}) {
    SCOPED_TRACE(c.query);
    http::Request request{.url = std::string("https://www.googleapis.com/oauth2/v3/userinfo") + c.query};
    request.headers.set("Authorization", "Bearer " + token);
    const http::Response answer = client->perform(request);
    if (std::string_view(c.unknown).empty()) {
      EXPECT_EQ(answer.status, 200) << answer.body;
    } else {
      EXPECT_TRUE(fakes::is_invalid_payload(answer.status, answer.body, fakes::unknown_param_message(c.unknown)));
    }
  }
}

TEST_F(GoogleTokenVerifierTest, RefusesTokensOfOtherAudiencesAndUnknownTokens) {
  const std::string foreign = google_.issue_access_token({}, "another-app.apps.googleusercontent.com");
  EXPECT_FALSE(verifier_.verify_token(foreign, request_));
  EXPECT_FALSE(verifier_.verify_token("ya29.never-issued", request_));
}

TEST_F(GoogleTokenVerifierTest, CarriesEmailVerifiedOnlyAsGoogleStatesIt) {
  const auto unverified =
      verifier_.verify_token(google_.issue_access_token({"1", "a@vesk.io", false}, kClientId), request_);
  ASSERT_TRUE(unverified);
  EXPECT_EQ(unverified->claims.at("email_verified"), false);
  const auto unstated =
      verifier_.verify_token(google_.issue_access_token({"2", "b@vesk.io", std::nullopt}, kClientId), request_);
  ASSERT_TRUE(unstated);
  EXPECT_FALSE(unstated->claims.contains("email_verified"));
}

TEST_F(GoogleTokenVerifierTest, AGoogleThatDoesNotAnswerInTimeRefuses) {
  fakes::FakeServer stalled;
  stalled.on("*", "/tokeninfo", [&](const fakes::RecordedRequest&) {
    stalled.block_until_released();
    return fakes::Reply::json(json::Object{});
  });
  GoogleTokenVerifier impatient(client_for(stalled.remap_entry("oauth2.googleapis.com")), kClientId, {},
                                std::chrono::milliseconds(300));
  EXPECT_FALSE(impatient.verify_token("ya29.any", request_));
  stalled.release();
}

}  // namespace
}  // namespace vesk::mcp_sign_in
