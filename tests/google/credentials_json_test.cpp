#include "credentials/scheme.hpp"
#include "fakes/fake_google.hpp"
#include "google/credentials/auth.hpp"
#include "google/credentials/service_account.hpp"
#include "google/client/date_time.hpp"
#include "google/client/errors.hpp"
#include "google/client/service_account.hpp"
#include "google/client/user_credentials.hpp"
#include "host/config_service.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace vesk::google::credentials {
namespace {

const host::ConfigService kConfig({{"GOOGLE_TOKEN_URI", "https://oauth2.googleapis.com/token"},
                                   {"GOOGLE_CLIENT_ID", "client-a"},
                                   {"GOOGLE_CLIENT_SECRET", "secret-a"},
                                   {"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", R"({"private_key": "PEM-SECRET"})"},
                                   {"GOOGLE_SERVICE_ACCOUNT_SUBJECT", " boss@example.com "}},
                                  false);
const host::ConfigService kOtherConfig({{"GOOGLE_TOKEN_URI", "https://tokens.example/t"},
                                        {"GOOGLE_CLIENT_ID", "client-b"},
                                        {"GOOGLE_CLIENT_SECRET", "secret-b"}},
                                       false);
const ClientSettingsPtr kClient = GoogleClientSettings::from_config(kConfig);
const ClientSettingsPtr kOtherClient = GoogleClientSettings::from_config(kOtherConfig);
const std::shared_ptr<const ServiceAccountSetting> kAccount = ServiceAccountSetting::from_config(kConfig);

TEST(GoogleCredentialsJson, ExpiryIsHeldAsAnInstantAndWrittenInJakartaTime) {
  struct Case {
    const char* stored;
    const char* written;  // null: JSON null
  };
  constexpr Case kCases[]{
      {"2025-03-01T23:30:00", "2025-03-02T06:30:00+07:00"},
      {"2025-03-01T23:30:00.250000", "2025-03-02T06:30:00.250000+07:00"},
      {"2025-03-02T06:30:00+07:00", "2025-03-02T06:30:00+07:00"},
      {"2025-03-01T18:30:00-05:00", "2025-03-02T06:30:00+07:00"},
      {nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored ? c.stored : "null");
    const GoogleCredentials credentials("tok", "ref", c.stored ? std::optional<std::string>(c.stored) : std::nullopt,
                                        kClient);
    const json::Value form = json::parse(credentials.to_json());
    EXPECT_EQ(form.at("expiry"), c.written ? json::Value(c.written) : json::Value(nullptr));
    // Read back with another configuration: same tokens and instant, its own client.
    const auto back = GoogleCredentials::from_json(credentials.to_json(), kOtherClient, kAccount);
    EXPECT_EQ(back->token(), "tok");
    EXPECT_EQ(back->refresh_token(), "ref");
    EXPECT_EQ(back->expiry(), credentials.expiry());
    EXPECT_EQ(back->client_settings(), kOtherClient);
  }
  EXPECT_THROW(GoogleCredentials("t", "r", std::string("2025-02-30T00:00:00"), kClient), client::DateTimeFormatError);
}

TEST(GoogleCredentialsJson, FormIsOneAsciiLineWithoutTheClientSecret) {
  const GoogleCredentials credentials("tök", std::nullopt, std::string("2025-03-01T23:30:00"), kClient);
  EXPECT_EQ(credentials.to_json(),
            R"({"type": "GoogleCredentials", "token": "t\u00f6k", "refresh_token": null, )"
            R"("expiry": "2025-03-02T06:30:00+07:00", "config_data": {"GOOGLE_TOKEN_URI": )"
            R"("https://oauth2.googleapis.com/token", "GOOGLE_CLIENT_ID": "client-a"}})");
  const ServiceAccountGoogleCredentials account(kAccount, {"scope-1", "scope-2"});
  EXPECT_EQ(account.to_json(),
            R"({"type": "ServiceAccountGoogleCredentials", "scopes": ["scope-1", "scope-2"], )"
            R"("config_data": {"GOOGLE_SERVICE_ACCOUNT_SUBJECT": "boss@example.com"}})");
  EXPECT_EQ(account.to_json().find("PEM-SECRET"), std::string::npos);
}

TEST(GoogleCredentialsJson, TypeChoosesTheClassAndMissingMembersAreNamed) {
  struct Case {
    const char* text;
    bool service_account;
    const char* error;  // null: accepted
  };
  constexpr Case kCases[]{
      {R"({"token": "t", "refresh_token": "r", "expiry": null})", false, nullptr},
      {R"({"type": "GoogleCredentials", "token": "t", "refresh_token": null, "expiry": null})", false, nullptr},
      {R"({"type": "Other", "token": "t", "refresh_token": "r", "expiry": "2025-01-01T00:00:00"})", false, nullptr},
      {R"({"type": "ServiceAccountGoogleCredentials", "scopes": ["a", "b"], "config_data": {"x": 1}})", true,
       nullptr},
      {R"({"token": "t", "expiry": null})", false, "missing key: 'refresh_token'"},
      {R"({"type": "ServiceAccountGoogleCredentials"})", true, "missing key: 'scopes'"},
      {R"(["token"])", false, "a Google credential must be a JSON object"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    if (c.error != nullptr) {
      try {
        (void)GoogleCredentials::from_json(c.text, kClient, kAccount);
        ADD_FAILURE() << "accepted";
      } catch (const vesk::credentials::CredentialFormatError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    const auto credentials = GoogleCredentials::from_json(c.text, kClient, kAccount);
    const auto* account = dynamic_cast<const ServiceAccountGoogleCredentials*>(credentials.get());
    EXPECT_EQ(account != nullptr, c.service_account);
    if (account != nullptr) {
      EXPECT_EQ(account->scopes(), (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(account->account(), kAccount);
    }
  }
  EXPECT_THROW((void)GoogleCredentials::from_json("not json", kClient, kAccount), json::ParseError);
}

TEST(GoogleCredentialsJson, UserCredentialTakesTheClientFromTheSettingsNow) {
  const GoogleCredentials credentials("tok", "ref", std::string("2025-03-01T23:30:00"), kClient);
  const auto made = std::dynamic_pointer_cast<client::UserCredentials>(credentials.get_credentials());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->token(), "tok");
  EXPECT_EQ(made->refresh_token(), "ref");
  EXPECT_EQ(made->token_uri(), "https://oauth2.googleapis.com/token");
  EXPECT_EQ(made->client_id(), "client-a");
  // The stored expiry goes along, so a token near its end is renewed before it is sent.
  EXPECT_EQ(made->expiry(), credentials.expiry());
  EXPECT_TRUE(made->expired());
  EXPECT_TRUE(made->scopes().empty());
}

// Without GOOGLE_TOKEN_URI a route's credential still renews a dead access
// token, at Google's own endpoint, and says so in its JSON form.
TEST(GoogleCredentialsJson, UnsetTokenUriRenewsAtGooglesEndpoint) {
  fakes::FakeGoogle google;
  google.add_account({.email = "ada@example.com"});
  http::CurlClient http(http::UpstreamRemap::parse(google.remap()));
  const host::ConfigService config(
      {{"GOOGLE_CLIENT_ID", google.client_id()}, {"GOOGLE_CLIENT_SECRET", google.client_secret()}}, false);
  const std::string dead = google.issue_access_token("ada@example.com");
  google.expire_access_token(dead);
  const GoogleCredentials credentials(dead, google.issue_refresh_token("ada@example.com"),
                                      std::string("2025-03-01T23:30:00"), GoogleClientSettings::from_config(config));

  const auto made = credentials.get_credentials();
  ASSERT_TRUE(made->refresh_after_rejection(http, dead));
  const std::string renewed = made->token_for_request(http);
  EXPECT_NE(renewed, dead);
  EXPECT_TRUE(google.is_active(renewed));
  EXPECT_EQ(json::parse(credentials.to_json()).at("config_data").at("GOOGLE_TOKEN_URI"),
            "https://oauth2.googleapis.com/token");
}

TEST(ServiceAccountGoogleCredentials, KeyAndSubjectComeFromTrimmedSettings) {
  fakes::FakeGoogle google;
  http::CurlClient http(http::UpstreamRemap::parse(google.remap()));
  const std::vector<std::string> scopes{std::string(fakes::FakeGoogle::kGroupReadonlyScope)};
  struct Case {
    const char* name;
    std::string key;
    std::string subject;
    const char* error;      // null: a token is issued
    std::string acts_for;   // the token's holder at Google
  };
  const std::string key = google.service_account_key_json();
  const Case kCases[]{
      {"blanks around key and subject", "\n\t " + key + " \n", "  admin@example.com\n", nullptr, "admin@example.com"},
      {"no subject acts as the account", key, "", nullptr, std::string(fakes::FakeGoogle::kServiceAccountEmail)},
      {"unset key", "", "", "GOOGLE_SERVICE_ACCOUNT_CREDENTIAL is not valid JSON", ""},
      {"key not an object", "[1]", "", "GOOGLE_SERVICE_ACCOUNT_CREDENTIAL is not a JSON object", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const host::ConfigService config(
        {{"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", c.key}, {"GOOGLE_SERVICE_ACCOUNT_SUBJECT", c.subject}}, false);
    const ServiceAccountGoogleCredentials credentials(ServiceAccountSetting::from_config(config), scopes);
    try {
      const std::string token = credentials.get_credentials()->token_for_request(http);
      EXPECT_EQ(c.error, nullptr);
      fakes::RecordedRequest probe;
      probe.headers = {{"Authorization", "Bearer " + token}};
      const auto holder = google.token_holder(probe);
      ASSERT_TRUE(holder.has_value());
      EXPECT_EQ(holder->email, c.acts_for);
    } catch (const client::ServiceAccountKeyError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace vesk::google::credentials
