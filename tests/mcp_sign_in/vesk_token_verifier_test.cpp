#include "mcp_sign_in/vesk_token_verifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "auth_test_support.hpp"
#include "host/config_service.hpp"
#include "host/logging.hpp"

namespace vesk::mcp_sign_in {
namespace {

using testing::Identity;
using testing::mcp_request;

// Stands in for Google: knows a few tokens and the identities behind them.
class ScriptedGoogle final : public mcp_protocol::TokenVerifier {
 public:
  std::shared_ptr<mcp_protocol::AccessToken> verify_token(std::string_view token, const web::Request&) override {
    ++calls;
    const auto found = identities.find(std::string(token));
    if (found == identities.end()) return nullptr;
    auto record = std::make_shared<mcp_protocol::AccessToken>();
    record->token = std::string(token);
    record->claims = found->second;
    return record;
  }
  std::map<std::string, json::Object> identities;
  std::atomic<int> calls{0};
};

const std::vector<std::string> kScopes = {"openid", "email"};

class VeskTokenVerifierTest : public ::testing::Test {
 protected:
  [[nodiscard]] std::unique_ptr<VeskTokenVerifier> make(std::map<std::string, std::string> settings = {},
                                                        bool bind = true) {
    const host::ConfigService config(std::move(settings), false);
    auto verifier = std::make_unique<VeskTokenVerifier>(google_, config, kScopes);
    if (bind) {
      verifier->set_authentication_schema(identity_.api_key_schema());
      verifier->set_verify_token_service(&identity_.tokens);
    }
    return verifier;
  }

  Identity identity_;
  std::shared_ptr<ScriptedGoogle> google_ = std::make_shared<ScriptedGoogle>();
  std::string user_token_ = identity_.user_token("ada");
};

TEST_F(VeskTokenVerifierTest, VouchesForThePlatformCredentialsOfTheRequestItself) {
  auto verifier = make();
  struct Case {
    const char* name;
    web::Headers headers;
  };
  const Case cases[] = {
      {"key and bearer", {{"X-Api-Key", identity_.client_key}, {"Authorization", "Bearer " + user_token_}}},
      {"key and token joined by a colon", {{"x-api-key", identity_.client_key + ":" + user_token_}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = verifier->verify_token(user_token_, mcp_request(c.headers));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->token, "Bearer " + user_token_);
    EXPECT_EQ(record->client_id, identity_.client_key);
    EXPECT_EQ(record->scopes, kScopes);
    EXPECT_EQ(record->claims, (json::Object{{"authenticated_via", "vesk"}, {"api_key", identity_.client_key}}));
  }
  EXPECT_EQ(google_->calls, 0);
}

TEST_F(VeskTokenVerifierTest, PlatformRefusalsFallBackToGoogle) {
  google_->identities["google-token"] = {{"email", "ada@vesk.io"}};
  struct Case {
    const char* name;
    bool bind;
    web::Headers headers;
    std::string token;
    const char* logged;  // nullptr: no "VESK authentication failed" line
  };
  const Case cases[] = {
      {"verifier not bound yet",
       false,
       {{"X-Api-Key", identity_.client_key}, {"Authorization", "Bearer " + user_token_}},
       user_token_,
       nullptr},
      {"no API key", true, {{"Authorization", "Bearer google-token"}}, "google-token", nullptr},
      {"lower-case bearer",
       true,
       {{"X-Api-Key", identity_.client_key}, {"Authorization", "bearer " + user_token_}},
       user_token_,
       nullptr},
      // Good platform headers do not make another token acceptable.
      {"asked about another token than the request's",
       true,
       {{"X-Api-Key", identity_.client_key}, {"Authorization", "Bearer " + user_token_}},
       "google-token",
       nullptr},
      {"a Google token as bearer",
       true,
       {{"X-Api-Key", identity_.client_key}, {"Authorization", "Bearer google-token"}},
       "google-token",
       "VESK authentication failed: Invalid token."},
      {"unknown client key",
       true,
       {{"X-Api-Key", "vsk_nobody.secret"}, {"Authorization", "Bearer " + user_token_}},
       user_token_,
       "VESK authentication failed: Invalid API key."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verifier = make({}, c.bind);
    const host::LogCapture logs;
    const int before = google_->calls;
    const auto record = verifier->verify_token(c.token, mcp_request(c.headers));
    EXPECT_EQ(google_->calls, before + 1);
    EXPECT_EQ(record != nullptr, c.token == "google-token");
    if (record) {
      EXPECT_EQ(record->claims.at("email"), "ada@vesk.io");
    }
    if (c.logged != nullptr) {
      EXPECT_TRUE(logs.contains(std::string("|info|") + c.logged));
    } else {
      EXPECT_FALSE(logs.contains("VESK authentication failed"));
    }
  }
}

TEST_F(VeskTokenVerifierTest, VerifyVeskOnlyNeverAsksGoogle) {
  google_->identities["google-token"] = {{"email", "ada@vesk.io"}};
  auto verifier = make();
  EXPECT_FALSE(verifier->verify_vesk_only("google-token", mcp_request({{"Authorization", "Bearer google-token"}})));
  EXPECT_TRUE(verifier->verify_vesk_only(
      user_token_, mcp_request({{"X-Api-Key", identity_.client_key}, {"Authorization", "Bearer " + user_token_}})));
  EXPECT_EQ(google_->calls, 0);
}

TEST_F(VeskTokenVerifierTest, AdmitsGoogleIdentitiesOfTheAllowedDomainOnly) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    json::Object claims;
    bool admitted;
  };
  const Case cases[] = {
      {"default domain", {}, {{"email", "ada@vesk.io"}}, true},
      {"default domain, other letter case", {}, {{"email", " Ada@VESK.io "}}, true},
      {"other domain", {}, {{"email", "eve@example.com"}}, false},
      {"sub-domain", {{"ALLOWED_EMAIL_DOMAIN", "@vesk.io"}}, {{"email", "eve@eng.vesk.io"}}, false},
      {"look-alike ending", {{"ALLOWED_EMAIL_DOMAIN", "@vesk.io"}}, {{"email", "eve@evil@vesk.io.example"}}, false},
      {"bare domain setting with blanks and capitals",
       {{"ALLOWED_EMAIL_DOMAIN", " Vesk.IO "}},
       {{"email", "ada@vesk.io"}},
       true},
      {"bare domain setting, look-alike domain",
       {{"ALLOWED_EMAIL_DOMAIN", "vesk.io"}},
       {{"email", "eve@notvesk.io"}},
       false},
      {"address without @", {{"ALLOWED_EMAIL_DOMAIN", "vesk.io"}}, {{"email", "vesk.io"}}, false},
      {"address in google_user_data", {}, {{"google_user_data", json::Object{{"email", "ada@vesk.io"}}}}, true},
      {"blank setting switches the rule off", {{"ALLOWED_EMAIL_DOMAIN", "   "}}, {{"email", "eve@example.com"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google_->identities["google-token"] = c.claims;
    auto verifier = make(c.settings);
    const auto request = mcp_request({{"Authorization", "Bearer google-token"}});
    if (c.admitted) {
      EXPECT_TRUE(verifier->verify_token("google-token", request));
    } else {
      const host::LogCapture logs;
      try {
        (void)verifier->verify_token("google-token", request);
        ADD_FAILURE() << "admitted";
      } catch (const EmailDomainNotAllowedError& e) {
        EXPECT_STREQ(e.what(), "Email domain not allowed. Please log in using allowlisted email.");
      }
      EXPECT_TRUE(logs.contains("|warning|Rejecting OAuth token due to disallowed email domain"));
    }
  }
}

TEST_F(VeskTokenVerifierTest, AGoogleIdentityWithoutAddressIsRefusedWhileADomainRuleApplies) {
  google_->identities["google-token"] = {{"sub", "1"}};
  auto verifier = make();
  const host::LogCapture logs;
  EXPECT_THROW((void)verifier->verify_token("google-token", mcp_request({})), EmailDomainNotAllowedError);
  const auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(
      lines[lines.size() - 2].find("|info|OAuth token missing email; rejecting because ALLOWED_EMAIL_DOMAIN is set"),
      std::string::npos);
  EXPECT_NE(lines.back().find("|warning|Rejecting OAuth token due to disallowed email domain"), std::string::npos);
}

TEST_F(VeskTokenVerifierTest, ATokenGoogleDoesNotKnowIsRefused) {
  auto verifier = make();
  EXPECT_FALSE(verifier->verify_token("unknown", mcp_request({{"Authorization", "Bearer unknown"}})));
}

}  // namespace
}  // namespace vesk::mcp_sign_in
