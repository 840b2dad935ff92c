#pragma once
// The X fake with a small conversation, real host services, the one HTTP
// client aimed at the fake, and account linking done as X expects (PKCE).

#include "common/host_fixture.hpp"
#include "common/oauth/token_refresh.hpp"
#include "fakes/fake_x.hpp"
#include "host/config_service.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/digest.hpp"
#include "http/client.hpp"
#include "twitter/credentials/token.hpp"
#include "twitter/constants.hpp"

#include <gtest/gtest.h>

namespace vesk::twitter::testing {

inline constexpr const char* kClientId = "x-client";
inline constexpr const char* kClientSecret = "x-secret";
inline constexpr const char* kRedirectUri = "https://connectors.example.test/connectors/twitter/success-authorize-callback";

// Conversation 100 by ada: 100 <- 101 <- 103 <- 105, with 102 (ada answering
// 100 a second time, later than 101), 104 (bob answering 101) and 106 (ada
// answering 199, which is not in the conversation).
inline void add_conversation(fakes::FakeX& x) {
  x.add_user(json::Object{{"id", "1"}, {"name", "Ada"}, {"username", "ada"}, {"description", "math"}});
  x.add_user(json::Object{{"id", "2"}, {"name", "Bob"}, {"username", "bob"}});
  const auto post = [&x](const char* id, const char* author, const char* created, const char* replied_to,
                         const char* text) {
    json::Object p{{"id", id}, {"text", text}, {"author_id", author}, {"conversation_id", "100"},
                   {"created_at", created}, {"lang", "en"}, {"edit_history_tweet_ids", json::Array{id}}};
    if (replied_to != nullptr) {
      p["referenced_tweets"] = json::Array{json::Object{{"type", "replied_to"}, {"id", replied_to}}};
    }
    x.add_post(std::move(p));
  };
  post("100", "1", "2026-01-01T10:00:00.000Z", nullptr, "thread start");
  post("101", "1", "2026-01-01T10:01:00.000Z", "100", "second");
  post("102", "1", "2026-01-01T10:05:00.000Z", "100", "again first");
  post("103", "1", "2026-01-01T10:02:00.000Z", "101", "third");
  post("104", "2", "2026-01-01T10:03:00.000Z", "101", "bob replies");
  post("105", "1", "2026-01-01T10:04:00.000Z", "103", "fourth");
  post("106", "1", "2026-01-01T10:02:30.000Z", "199", "elsewhere");
}

// The code X gives for a fresh authorization of X user `user_id`, whose
// PKCE verifier is `verifier`.
inline std::string authorization_code(fakes::FakeX& x, http::Client& http, const std::string& verifier,
                                      const std::string& user_id = "1") {
  x.set_account(user_id);
  http::Request request;
  request.url = std::string(TWITTER_AUTH_URL);
  request.query = {{"response_type", "code"},
                   {"client_id", kClientId},
                   {"redirect_uri", kRedirectUri},
                   {"scope", "tweet.read users.read offline.access"},
                   {"state", "s"},
                   {"code_challenge", host::crypto::base64url_encode(host::crypto::sha256(verifier))},
                   {"code_challenge_method", "S256"}};
  const auto redirect = http.perform(request);
  EXPECT_EQ(redirect.status, 302) << redirect.body;
  const std::string location = redirect.header("Location").value_or("");
  return location.substr(location.find("code=") + 5);
}

// The token record of a fresh authorization of X user `user_id`.
inline credentials::TokenRecord authorize_at(fakes::FakeX& x, http::Client& http,
                                             const credentials::TwitterSettings& settings,
                                             const std::string& user_id = "1") {
  const std::string verifier = host::crypto::random_token(64);
  return credentials::exchange_code(http, settings, authorization_code(x, http, verifier, user_id), verifier,
                                    kRedirectUri);
}

struct XEnv {
  XEnv()
      : x(kClientId, kClientSecret),
        http(http::make_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", x.remap()}}, false))),
        refresher(host.cache, host.integrations) {
    settings.client_id = kClientId;
    settings.client_secret = kClientSecret;
    add_conversation(x);
    x.set_account("1");
  }

  // The token record of a fresh authorization of X user `user_id`.
  credentials::TokenRecord authorize(const std::string& user_id = "1") {
    return authorize_at(x, *http, settings, user_id);
  }

  // A stored integration holding `record`.
  host::store::ThirdPartyIntegrationAuth store(const credentials::TokenRecord& record) {
    host::store::ThirdPartyIntegrationAuth integration;
    integration.client_id = host::crypto::random_uuid();
    integration.user_id = host::crypto::random_uuid();
    integration.connector = "twitter";
    integration.user_identifier = "ada";
    integration.auth_string = record.auth_string();
    integration.auth_scopes = record.scopes;
    return host.integrations.create_integration(integration);
  }

  common::testing::HostServices host;
  fakes::FakeX x;
  std::shared_ptr<http::Client> http;
  credentials::TwitterSettings settings;
  common::oauth::SingleFlightRefresh refresher;
};

}  // namespace vesk::twitter::testing
