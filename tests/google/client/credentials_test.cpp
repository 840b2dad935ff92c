#include "client_fixture.hpp"
#include "fakes/hang_guard.hpp"
#include "google/client/errors.hpp"
#include "google/client/service_account.hpp"
#include "google/client/token_endpoint.hpp"
#include "google/client/user_credentials.hpp"
#include "host/crypto/base64.hpp"
#include "host/runtime/executor.hpp"
#include "http/response.hpp"
#include "json/json.hpp"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

namespace vesk::google::client {
namespace {

using namespace std::chrono_literals;

const TimePoint kNow = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 12h;

TEST(UserCredentialsExpiry, ValidMeansATokenThatIsNotAboutToRunOut) {
  struct Case {
    const char* name;
    bool has_token;
    std::optional<std::chrono::seconds> expires_in;
    bool expired;
    bool valid;
  };
  const Case kCases[]{
      {"no expiry is unknown, not expired", true, std::nullopt, false, true},
      {"an hour left", true, 3600s, false, true},
      {"inside the margin counts as expired", true, kExpiryMargin - 1s, true, false},
      {"past", true, -10s, true, false},
      {"no token is never valid", false, 3600s, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UserCredentialsData data;
    if (c.has_token) data.token = "t";
    if (c.expires_in) data.expiry = kNow + *c.expires_in;
    const UserCredentials credentials(data, [] { return kNow; });
    EXPECT_EQ(credentials.expired(), c.expired);
    EXPECT_EQ(credentials.valid(), c.valid);
  }
}

TEST(TokenAnswer, ExpiryCountsFromNowWithinZeroAndAYearWhateverNumberArrives) {
  struct Case {
    const char* expires_in;
    std::optional<std::chrono::seconds> lifetime;
  };
  const Case kCases[]{
      {"3599", 3599s},
      {"0", 0s},
      {"-30", 0s},
      {"1e300", 366 * 24h},
      {"9223372036854775807", 366 * 24h},
      {"\"3600\"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expires_in);
    http::Response response;
    response.status = 200;
    response.body = std::string(R"({"access_token":"ya29.t","expires_in":)") + c.expires_in + "}";
    const TokenAnswer answer = read_token_answer(response, kNow, "Refreshing the access token failed");
    EXPECT_EQ(answer.access_token, "ya29.t");
    if (c.lifetime) {
      EXPECT_EQ(answer.expiry, kNow + *c.lifetime);
    } else {
      EXPECT_FALSE(answer.expiry.has_value());
    }
  }
}

// What a failed or strange answer of the token endpoint tells the caller: a
// dead grant is a link to make again (401); an outage a time to come back
// (503), whatever Google's body says; our own client refused a fault of the
// settings (500, naming them); a success that is no token answer Google's
// fault (502, with a time to come back); any other refusal stays a failed
// sign-in that asks for no new link.
TEST(TokenAnswerRefusal, AnOutageIsNeverReadAsADeadLink) {
  enum class Read { grant_refused, unavailable, client_refused, unreadable, refused };
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* retry_after;  // sent by Google; null: none
    Read read;
    const char* announced_retry;
  };
  const Case kCases[]{
      {"revoked or expired grant", 400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})",
       nullptr, Read::grant_refused, nullptr},
      {"front end down", 503, "Service Unavailable", nullptr, Read::unavailable, "5"},
      {"server error with Google's wait", 500, R"({"error":"internal_failure"})", "30", Read::unavailable, "30"},
      {"temporarily unavailable at 400", 400, R"({"error":"temporarily_unavailable"})", nullptr, Read::unavailable, "5"},
      {"too many requests", 429, R"({"error":"rate_limit_exceeded"})", "1", Read::unavailable, "1"},
      {"unknown client", 401, R"({"error":"invalid_client","error_description":"Unauthorized"})", nullptr,
       Read::client_refused, nullptr},
      {"client not allowed the grant", 400, R"({"error":"unauthorized_client"})", nullptr, Read::client_refused,
       nullptr},
      {"malformed request", 400, R"({"error":"invalid_request","error_description":"Missing parameter"})", nullptr,
       Read::refused, nullptr},
      {"a page of HTML at 200", 200, "<html><body>Error</body></html>", nullptr, Read::unreadable, "5"},
      {"an object without a token at 200", 200, R"({"token_type":"Bearer"})", nullptr, Read::unreadable, "5"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    http::Response response;
    response.status = c.status;
    response.body = c.body;
    if (c.retry_after != nullptr) response.headers.add("Retry-After", c.retry_after);
    try {
      (void)read_token_answer(response, kNow, "Refreshing the access token failed");
      ADD_FAILURE() << "accepted";
    } catch (const GoogleGrantRefused& e) {
      EXPECT_EQ(c.read, Read::grant_refused) << e.what();
      EXPECT_EQ(e.status_code(), 401);
      EXPECT_NE(std::string(e.what()).find("linked again"), std::string::npos) << e.what();
    } catch (const GoogleAuthError& e) {
      EXPECT_EQ(c.read, Read::refused) << e.what();
      EXPECT_EQ(e.status_code(), 401);
      EXPECT_EQ(std::string(e.what()).find("linked again"), std::string::npos) << e.what();
    } catch (const GoogleClientRefused& e) {
      EXPECT_EQ(c.read, Read::client_refused) << e.what();
      EXPECT_EQ(e.status_code(), 500);
      EXPECT_NE(std::string(e.what()).find("GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET"), std::string::npos)
          << e.what();
    } catch (const GoogleTokenEndpointUnavailable& e) {
      EXPECT_EQ(c.read, Read::unavailable) << e.what();
      const auto answer = e.to_response();
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(answer.headers.value_or("retry-after", ""), c.announced_retry);
    } catch (const GoogleTokenAnswerUnreadable& e) {
      EXPECT_EQ(c.read, Read::unreadable) << e.what();
      const auto answer = e.to_response();
      EXPECT_EQ(answer.status, 502);
      EXPECT_EQ(answer.headers.value_or("retry-after", ""), c.announced_retry);
    }
  }
}

class UserCredentialsTest : public GoogleClientTest {
 protected:
  UserCredentials make(std::optional<std::string> token, std::optional<std::string> refresh,
                       std::string secret = {}) {
    return UserCredentials({.token = std::move(token),
                            .refresh_token = std::move(refresh),
                            .token_uri = "https://oauth2.googleapis.com/token",
                            .client_id = fake.client_id(),
                            .client_secret = secret.empty() ? fake.client_secret() : secret});
  }
};

TEST_F(UserCredentialsTest, RefreshGetsANewTokenWithExpiryAndScopesFromTheTokenEndpoint) {
  const std::string refresh = fake.issue_refresh_token("ada@example.com", {"openid", "email"});
  UserCredentials credentials = make(std::nullopt, refresh);
  const TimePoint before = std::chrono::system_clock::now();
  const std::string token = credentials.token_for_request(*http);
  EXPECT_TRUE(fake.is_active(token));
  EXPECT_EQ(credentials.token(), token);
  EXPECT_EQ(credentials.refresh_token(), refresh);  // Google sent none back: the old one stays
  EXPECT_EQ(credentials.scopes(), (std::vector<std::string>{"openid", "email"}));
  ASSERT_TRUE(credentials.expiry().has_value());
  EXPECT_GE(*credentials.expiry(), before + 3590s);
  // While valid, no further exchange.
  EXPECT_EQ(credentials.token_for_request(*http), token);
  EXPECT_EQ(requests_to("/token"), 1u);
}

TEST_F(UserCredentialsTest, ATokenEndpointThatCannotBeReachedIsAnOutageNotADeadLink) {
  UserCredentials credentials({.token = "old",
                               .refresh_token = fake.issue_refresh_token("ada@example.com"),
                               .token_uri = "http://127.0.0.1:1/token",
                               .client_id = fake.client_id(),
                               .client_secret = fake.client_secret()});
  try {
    credentials.refresh(*http);
    ADD_FAILURE() << "refresh succeeded";
  } catch (const GoogleTokenEndpointUnavailable& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_TRUE(e.to_response().headers.contains("retry-after"));
  }
  EXPECT_EQ(credentials.token(), "old");
}

TEST_F(UserCredentialsTest, RefreshFailuresAreAuthErrorsWithoutSecrets) {
  const std::string refresh = fake.issue_refresh_token("ada@example.com");
  struct Case {
    const char* name;
    std::optional<std::string> refresh_token;
    std::string secret;
    int status;
    const char* message_part;
  };
  const Case kCases[]{
      {"no refresh token", std::nullopt, "", 401, "cannot be refreshed"},
      {"unknown refresh token", "1//not-issued", "", 401, "invalid_grant: Token has been expired or revoked."},
      // The server's own client: its settings are at fault, not the link.
      {"wrong client secret", refresh, "wrong-secret", 500, "invalid_client"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UserCredentials credentials = make("old", c.refresh_token, c.secret);
    try {
      credentials.refresh(*http);
      ADD_FAILURE() << "refresh succeeded";
    } catch (const host::VeskException& e) {
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find(refresh), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find(fake.client_secret()), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("wrong-secret"), std::string::npos);
    }
    EXPECT_EQ(credentials.token(), "old");
  }
}

class ServiceAccountTest : public GoogleClientTest {
 protected:
  static ServiceAccountKey key_from(const std::string& text) {
    return ServiceAccountKey::from_json(json::parse(text).as_object());
  }
  ServiceAccountCredentials make(std::string subject, std::shared_ptr<ServiceAccountTokenCache> cache = nullptr) {
    return ServiceAccountCredentials(key_from(fake.service_account_key_json()),
                                     {std::string(fakes::FakeGoogle::kGroupReadonlyScope)}, std::move(cache))
        .with_subject(std::move(subject));
  }
};

TEST_F(ServiceAccountTest, SignedAssertionBuysADelegatedTokenThatTheCacheKeeps) {
  auto cache = std::make_shared<ServiceAccountTokenCache>();
  auto admin = make("admin@example.com", cache);
  const std::string token = admin.token_for_request(*http);
  EXPECT_TRUE(fake.is_active(token));
  // Another credential object of the same account and subject reuses the token.
  auto again = make("admin@example.com", cache);
  EXPECT_EQ(again.token_for_request(*http), token);
  EXPECT_EQ(requests_to("/token"), 1u);
  // Another subject is another token.
  auto other = make("other@example.com", cache);
  EXPECT_NE(other.token_for_request(*http), token);
  EXPECT_EQ(requests_to("/token"), 2u);
  // A rejected token is dropped and replaced.
  ASSERT_TRUE(admin.refresh_after_rejection(*http, token));
  EXPECT_NE(admin.token_for_request(*http), token);
  EXPECT_EQ(requests_to("/token"), 3u);
}

// A token that lives less than twice the renewal margin (a service account's
// 200 s against 225 s) is renewed once half its life is left, not fetched
// again for every call. Counted: token requests over 20 calls 10 s apart.
TEST_F(ServiceAccountTest, ShortLivedTokensAreRenewedAtAShareOfTheirLifeNotOnEveryCall) {
  struct Case {
    const char* name;
    std::chrono::seconds lifetime;
    bool service_account;
    std::size_t token_requests;
  };
  const Case cases[]{
      {"service account, shorter than the margin", 200s, true, 2},
      {"service account, a little over the margin", 300s, true, 2},
      {"service account, an hour", 3599s, true, 1},
      {"user, shorter than the margin", 200s, false, 2},
      {"user, an hour", 3599s, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_token_lifetime(c.lifetime);
    // The calls end before the real now: the fake refuses assertions issued in its future.
    auto now = std::make_shared<TimePoint>(std::chrono::system_clock::now() - 200s);
    const Clock clock = [now] { return *now; };
    std::unique_ptr<Credentials> credentials;
    if (c.service_account) {
      credentials = std::make_unique<ServiceAccountCredentials>(
          key_from(fake.service_account_key_json()),
          std::vector<std::string>{std::string(fakes::FakeGoogle::kGroupReadonlyScope)}, nullptr, clock);
    } else {
      credentials = std::make_unique<UserCredentials>(
          UserCredentialsData{.refresh_token = fake.issue_refresh_token("ada@example.com"),
                              .token_uri = "https://oauth2.googleapis.com/token",
                              .client_id = fake.client_id(),
                              .client_secret = fake.client_secret()},
          clock);
    }
    const std::size_t before = requests_to("/token");
    for (int call = 0; call < 20; ++call, *now += 10s) {
      EXPECT_TRUE(fake.is_active(credentials->token_for_request(*http)));
    }
    EXPECT_EQ(requests_to("/token") - before, c.token_requests);
  }
}

TEST_F(ServiceAccountTest, AssertionCarriesTheClaimsGoogleChecks) {
  const auto admin = make("admin@example.com");
  const std::string jwt = admin.make_assertion(kNow);
  const auto first = jwt.find('.');
  const auto second = jwt.find('.', first + 1);
  ASSERT_NE(second, std::string::npos);
  const json::Value claims = json::parse(host::crypto::base64url_decode(jwt.substr(first + 1, second - first - 1)));
  const long long iat = std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count();
  EXPECT_EQ(claims, json::parse(R"({"iss":"vesk-test@fake-project.iam.gserviceaccount.com",)"
                                R"("scope":"https://www.googleapis.com/auth/admin.directory.group.readonly",)"
                                R"("aud":"https://oauth2.googleapis.com/token","iat":)" +
                                std::to_string(iat) + R"(,"exp":)" + std::to_string(iat + 3600) +
                                R"(,"sub":"admin@example.com"})"));
  // Without a subject the account acts as itself: no "sub".
  const std::string own = make("").make_assertion(kNow);
  const auto f = own.find('.');
  EXPECT_FALSE(json::parse(host::crypto::base64url_decode(own.substr(f + 1, own.find('.', f + 1) - f - 1))).as_object().contains("sub"));
}

TEST_F(ServiceAccountTest, BadKeysFailClearlyAndForeignSignaturesAreRefused) {
  struct Case {
    const char* name;
    std::string key;
    const char* message;
  };
  const std::string trusted = fake.service_account_key_json();
  json::Object no_email = json::parse(trusted).as_object();
  no_email.erase("client_email");
  json::Object not_pem = json::parse(trusted).as_object();
  not_pem["private_key"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const Case kCases[]{
      {"missing member", json::dump(no_email), "The service account key has no \"client_email\""},
      {"unreadable key", json::dump(not_pem), "The service account's private key is not a PEM private key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      ServiceAccountCredentials credentials(key_from(c.key), {"scope"});
      (void)credentials.token_for_request(*http);
      ADD_FAILURE() << "accepted";
    } catch (const ServiceAccountKeyError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.status_code(), 500);
    }
  }
  ServiceAccountCredentials foreign(key_from(fakes::FakeGoogle::untrusted_service_account_key_json()), {"scope"});
  try {
    (void)foreign.token_for_request(*http);
    ADD_FAILURE() << "foreign signature accepted";
  } catch (const GoogleAuthError& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid JWT Signature."), std::string::npos) << e.what();
  }
}

TEST_F(ServiceAccountTest, ConcurrentCallersOfOneAccountShareOneExchange) {
  auto cache = std::make_shared<ServiceAccountTokenCache>();
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    threads.emplace_back([&, i] {
      auto credentials = make("admin@example.com", cache);
      tokens[i] = credentials.token_for_request(*http);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& token : tokens) EXPECT_EQ(token, tokens.front());
  EXPECT_EQ(requests_to("/token"), 1u);
}

// More fibers than carriers want a token while the token endpoint is slow:
// the one fetching it holds the renewal, the others wait for it without
// holding a carrier, so other work still runs, and every caller gets the one
// token fetched.
void expect_every_caller_answered(fakes::FakeGoogle& fake, const std::function<std::string()>& token_for_request) {
  constexpr int kCallers = 12;
  fake.server().add_gate([&fake](const fakes::RecordedRequest& request) -> std::optional<fakes::Reply> {
    if (request.path == "/token") (void)fake.server().block_until_released();
    return std::nullopt;
  });
  host::runtime::Executor executor(2);
  std::vector<host::runtime::Future<std::string>> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(executor.submit(token_for_request));
  ASSERT_TRUE(fake.server().wait_for_requests(1));
  auto other = executor.submit([] { return 42; });
  if (other.wait_for(vesk::testing::kHangGuard) != std::future_status::ready) {
    // The carriers are blocked for good: the executor could never be stopped.
    std::cerr << "callers waiting for the token renewal hold every carrier\n";
    std::abort();
  }
  EXPECT_EQ(other.get(), 42);
  fake.server().release();
  std::vector<std::string> tokens;
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
    tokens.push_back(caller.get());
  }
  for (const auto& token : tokens) EXPECT_EQ(token, tokens.front());
  EXPECT_TRUE(fake.is_active(tokens.front()));
  std::size_t fetched = 0;
  for (const auto& r : fake.server().requests()) fetched += r.path == "/token";
  EXPECT_EQ(fetched, 1u);
}

TEST_F(ServiceAccountTest, CallersMoreThanCarriersDuringASlowExchangeAreAllAnswered) {
  auto cache = std::make_shared<ServiceAccountTokenCache>();
  expect_every_caller_answered(fake, [&] { return make("admin@example.com", cache).token_for_request(*http); });
}

TEST_F(UserCredentialsTest, CallersMoreThanCarriersDuringASlowRefreshAreAllAnswered) {
  UserCredentials shared = make(std::nullopt, fake.issue_refresh_token("ada@example.com", {"openid"}));
  expect_every_caller_answered(fake, [&] { return shared.token_for_request(*http); });
}

}  // namespace
}  // namespace vesk::google::client
