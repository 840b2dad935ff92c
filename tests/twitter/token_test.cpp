// The X token record and its renewal: PKCE code exchange, the stored shape
// (UTC expiry, no scope), single-flight renewal of rotating refresh tokens,
// renewal refusals that store nothing, and success answers of every shape
// that are stored without losing the link.

#include "common/oauth/expiry.hpp"
#include "credentials/token_lifetime.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/requester_who_hangs_up.hpp"
#include "host/crypto/random.hpp"
#include "host/errors.hpp"
#include "host/runtime/detached_step.hpp"
#include "twitter/errors.hpp"
#include "twitter/x_env.hpp"
#include "web/errors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vesk::twitter::credentials {
namespace {

using testing::XEnv;

// `integration` with its stored expiry moved to `at`, as if time had passed.
host::store::ThirdPartyIntegrationAuth expire(XEnv& env, const host::store::ThirdPartyIntegrationAuth& integration,
                                              common::oauth::TimePoint at) {
  json::Object record = json::parse(*integration.auth_string).as_object();
  record["expires_at"] = common::oauth::format_expiry(at);
  return env.host.integrations.update_integration_auth(integration, json::dump_python(record),
                                                       integration.auth_scopes);
}

TEST(XTokenRecordTest, CodeExchangeStoresTheAnswerWithoutScopeAndWithAUtcExpiry) {
  XEnv env;
  const auto before = common::oauth::now();
  const TokenRecord record = env.authorize();
  EXPECT_EQ(record.scopes, (std::vector<std::string>{"tweet.read", "users.read", "offline.access"}));
  std::vector<std::string> members;
  for (const auto& [name, value] : record.record) members.emplace_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"token_type", "expires_in", "access_token", "refresh_token",
                                               "expires_at"}));
  const auto expires_at = common::oauth::parse_expiry(record.record.at("expires_at").as_string());
  ASSERT_TRUE(expires_at);
  EXPECT_GE(*expires_at, before + std::chrono::seconds(7200));
  EXPECT_EQ(record.record.at("expires_at").as_string().back(), 'Z');
  const auto token_request = env.x.server().requests().back();
  EXPECT_EQ(token_request.form().size(), 4u);
  EXPECT_FALSE(fakes::pair_value(token_request.form(), "client_id"));
}

TEST(XTokenRecordTest, ScopesSplitAtEverySingleSpace) {
  const auto now = common::oauth::now();
  const auto answer = [](const char* scope) {
    return json::Object{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 60}, {"scope", scope}};
  };
  EXPECT_EQ(TokenRecord::from_answer(answer("a  b"), now).scopes, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(TokenRecord::from_answer(answer(""), now).scopes, (std::vector<std::string>{""}));
  EXPECT_THROW((void)TokenRecord::from_answer(json::Object{{"access_token", "a"}, {"refresh_token", "r"}, {"scope", ""}}, now),
               std::invalid_argument);
}

TEST(XTokenRenewalTest, AValidTokenIsUsedAsStored) {
  XEnv env;
  const auto integration = env.store(env.authorize());
  const std::string token = integration_access_token(integration, *env.http, env.settings, env.refresher);
  EXPECT_EQ(token, json::parse(*integration.auth_string).at("access_token").as_string());
  EXPECT_EQ(env.x.refreshes(), 0u);
}

TEST(XTokenRenewalTest, ConcurrentCallersRenewAnExpiredTokenOnce) {
  constexpr int kCallers = 6;
  XEnv env;
  auto integration = env.store(env.authorize());
  integration = expire(env, integration, common::oauth::now() - std::chrono::seconds(1));
  env.x.hold_refreshes(true);
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  common::oauth::SingleFlightRefreshOptions options;
  options.sleep = [&](std::chrono::milliseconds) {
    {
      std::lock_guard lock(mutex);
      ++waiting;
    }
    changed.notify_all();
    std::this_thread::yield();
  };
  const common::oauth::SingleFlightRefresh refresher(env.host.cache, env.host.integrations, options);
  std::vector<std::string> tokens(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      try {
        tokens[i] = integration_access_token(integration, *env.http, env.settings, refresher);
      } catch (const std::exception& error) {
        tokens[i] = std::string("error: ") + error.what();
      }
    });
  }
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, vesk::testing::kHangGuard, [&] { return waiting >= kCallers - 1; }));
  }
  env.x.hold_refreshes(false);
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(env.x.refreshes(), 1u);
  EXPECT_EQ(env.x.refused_refreshes(), 0u);
  for (const auto& token : tokens) {
    EXPECT_EQ(token, tokens[0]);
    EXPECT_TRUE(env.x.is_live_access_token(token)) << token;
  }
  const auto stored = env.host.integrations.get_integration(integration.client_id, integration.user_id, "twitter", "ada");
  EXPECT_EQ(json::parse(*stored->auth_string).at("access_token").as_string(), tokens[0]);
  const auto refresh = env.x.server().requests().back();
  EXPECT_EQ(refresh.form().size(), 2u);
  EXPECT_EQ(fakes::pair_value(refresh.form(), "grant_type"), "refresh_token");
}

// X spends a refresh token as it answers new ones: a requester who hangs up while
// they are on their way must not leave the spent one stored, or every later
// renewal is refused until the user links the account again.
TEST(XTokenRenewalTest, ARequesterWhoHangsUpDuringTheExchangeLeavesTheNewTokensStored) {
  XEnv env;
  auto integration = env.store(env.authorize());
  integration = expire(env, integration, common::oauth::now() - std::chrono::seconds(1));
  const auto before = json::parse(*integration.auth_string).at("refresh_token");
  env.x.hold_refreshes(true);
  const std::size_t requests = env.x.server().request_count();
  fakes::RequesterWhoHangsUp requester(
      [&] { (void)integration_access_token(integration, *env.http, env.settings, env.refresher); });
  ASSERT_TRUE(env.x.server().wait_for_requests(requests + 1));
  requester.hang_up();
  env.x.hold_refreshes(false);
  requester.finish();
  auto stored = env.host.integrations.get_integration(integration.client_id, integration.user_id, "twitter", "ada");
  ASSERT_TRUE(stored);
  EXPECT_NE(json::parse(*stored->auth_string).at("refresh_token"), before);
  const auto later = expire(env, *stored, common::oauth::now() - std::chrono::seconds(1));
  EXPECT_TRUE(env.x.is_live_access_token(integration_access_token(later, *env.http, env.settings, env.refresher)));
  EXPECT_EQ(env.x.refreshes(), 2u);
  EXPECT_EQ(env.x.refused_refreshes(), 0u) << "a spent refresh token was presented";
}

TEST(XTokenRenewalTest, RenewalFailuresStoreNothing) {
  XEnv env;
  auto integration = env.store(env.authorize());
  integration = expire(env, integration, common::oauth::now() - std::chrono::seconds(1));
  struct Case {
    const char* name;
    fakes::Reply reply;
    int status;
    const char* message;
  };
  const Case cases[] = {
      // X's own words may hold anything: only its error code is passed on.
      {"refused",
       fakes::Reply::json(json::Object{{"error", "invalid_request"},
                                       {"error_description", "Value passed for the token x-refresh-1 was invalid."}},
                          400),
       401,
       "Failed to exchange code for token: X refused it with status 400 (invalid_request); remove the X integration, "
       "then link the account again"},
      {"refused without a code", fakes::Reply::text("token x-refresh-1 is gone", 401), 401,
       "Failed to exchange code for token: X refused it with status 401; remove the X integration, then link the "
       "account again"},
      {"down", fakes::Reply::text("upstream x-refresh-1 failed", 503), 503,
       "X could not answer the token request (status 503); try again later"},
      {"temporarily unavailable",
       fakes::Reply::json(json::Object{{"error", "temporarily_unavailable"}}, 400), 503,
       "X could not answer the token request (status 400); try again later"},
      // Not what X documents: X's fault, and likely a passing one.
      {"a page of HTML", fakes::Reply{200, {}, "<html><body>Over capacity</body></html>", "text/html"}, 502,
       "X answered the token request with text that is not JSON; try again later"},
      // Our own client refused: the settings are at fault, not the link.
      {"our client refused",
       fakes::Reply::json(json::Object{{"error", "unauthorized_client"},
                                       {"error_description", "Missing valid authorization header"}},
                          401),
       500, "X refused this server's OAuth client (unauthorized_client): check the settings TWITTER_CLIENT_ID and "
            "TWITTER_CLIENT_SECRET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.x.server().on("POST", "/2/oauth2/token", c.reply);
    try {
      (void)integration_access_token(integration, *env.http, env.settings, env.refresher);
      ADD_FAILURE() << "no error";
    } catch (const host::VeskException& error) {
      EXPECT_EQ(error.status_code(), c.status);
      EXPECT_STREQ(error.what(), c.message);
      EXPECT_EQ(std::string(error.what()).find(testing::kClientSecret), std::string::npos);
    } catch (const web::HttpError& error) {
      EXPECT_EQ(error.status(), c.status);
      EXPECT_EQ(error.detail(), c.message);
      // X's fault says when to come back; a refusal does not.
      EXPECT_EQ(error.to_response().headers.contains("retry-after"), c.status == 503 || c.status == 502);
    }
    EXPECT_EQ(env.host.integrations.get_integration(integration.client_id, integration.user_id, "twitter", "ada")
                  ->auth_string,
              integration.auth_string);
  }
}

// A token call X never answers ends as X's outage while the step that waits
// for it still has time: the call waits what its step leaves, not a fixed few
// seconds, and the caller learns when to try again rather than that its work
// was cut short.
TEST(XTokenCallTimeTest, ACallXNeverAnswersEndsAsAnOutageWithinItsStep) {
  XEnv env;
  auto integration = env.store(env.authorize());
  integration = expire(env, integration, common::oauth::now() - std::chrono::seconds(1));
  const std::string verifier = host::crypto::random_token(64);
  const std::string code = testing::authorization_code(env.x, *env.http, verifier);
  // A renewal's step ends five seconds before its lock does: one second here.
  common::oauth::SingleFlightRefreshOptions short_lock;
  short_lock.lock_ttl = std::chrono::seconds(6);
  const common::oauth::SingleFlightRefresh refresher(env.host.cache, env.host.integrations, short_lock);
  // X holds every token answer until both calls have ended by their own
  // limit (the 503 seen), and only then lets them go: the calls end by that
  // limit or not at all, never by when an answer happens to land.
  const auto is_token_call = [](const fakes::RecordedRequest& request) { return request.path == "/2/oauth2/token"; };
  const auto token_calls = [&] {
    const auto requests = env.x.server().requests();
    return std::count_if(requests.begin(), requests.end(), is_token_call);
  };
  const auto token_calls_before = token_calls();
  env.x.server().hold(is_token_call);

  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"exchanging a code within an account link",
       [&] {
         (void)host::runtime::run_detached("linking an X account", std::chrono::seconds(1), [&] {
           return exchange_code(*env.http, env.settings, code, verifier, testing::kRedirectUri);
         });
       }},
      {"renewing an expired token",
       [&] { (void)integration_access_token(integration, *env.http, env.settings, refresher); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "X answered";
    } catch (const web::HttpError& error) {
      EXPECT_EQ(error.status(), 503);
      EXPECT_EQ(error.detail(), "X did not answer the token request in time");
      EXPECT_TRUE(error.to_response().headers.contains("retry-after"));
    }
  }
  EXPECT_EQ(token_calls(), token_calls_before + 2) << "each call reached X and was held there";
  env.x.server().release();
  EXPECT_EQ(env.host.integrations.get_integration(integration.client_id, integration.user_id, "twitter", "ada")
                ->auth_string,
            integration.auth_string);
}

// X spends the old refresh token as it answers a renewal, so every success
// answer is stored, whatever it lacks, and the link lives on: a missing
// refresh token leaves the stored one in the record, a missing or non-text
// "scope" the stored scopes, and a record without a usable access token or a
// lifetime to trust is due at once. The next renewal sends the refresh token
// the record holds.
TEST(XTokenRenewalAnswersTest, EverySuccessAnswerIsStoredAndTheNextRenewalUsesItsRefreshToken) {
  XEnv env;
  auto integration = env.store(env.authorize());
  struct Case {
    const char* name;
    const char* answer;
    const char* access_token;   // null: the call fails for want of one
    const char* refresh_token;  // null: the one stored before
    bool new_scopes;            // "tweet.read offline.access", else the stored ones
    bool due_at_once;
  };
  const Case cases[] = {
      {"whole", R"({"expires_in": 7200, "access_token": "x-a1", "scope": "tweet.read offline.access", "refresh_token": "x-r1"})",
       "x-a1", "x-r1", true, false},
      {"expires_in as text", R"({"expires_in": "7200", "access_token": "x-a2", "scope": "tweet.read offline.access", "refresh_token": "x-r2"})",
       "x-a2", "x-r2", true, true},
      {"no expires_in", R"({"access_token": "x-a3", "scope": "tweet.read offline.access", "refresh_token": "x-r3"})",
       "x-a3", "x-r3", true, true},
      {"no scope", R"({"expires_in": 7200, "access_token": "x-a4", "refresh_token": "x-r4"})", "x-a4", "x-r4", false,
       false},
      {"scope not text", R"({"expires_in": 7200, "access_token": "x-a5", "scope": 5, "refresh_token": "x-r5"})",
       "x-a5", "x-r5", false, false},
      {"no refresh token", R"({"expires_in": 7200, "access_token": "x-a6", "scope": "tweet.read offline.access"})",
       "x-a6", nullptr, true, false},
      {"no access token", R"({"expires_in": 7200, "scope": "tweet.read offline.access", "refresh_token": "x-r7"})",
       nullptr, "x-r7", true, true},
      {"access token a number", R"({"expires_in": 7200, "access_token": 5, "scope": "tweet.read offline.access", "refresh_token": "x-r8"})",
       nullptr, "x-r8", true, true},
      {"empty access token", R"({"expires_in": 7200, "access_token": "", "scope": "tweet.read offline.access", "refresh_token": "x-r9"})",
       nullptr, "x-r9", true, true},
      {"no token at all", R"({"token_type": "bearer"})", nullptr, nullptr, false, true},
  };
  const auto is_token_call = [](const fakes::RecordedRequest& request) { return request.path == "/2/oauth2/token"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    integration = expire(env, integration, common::oauth::now() - std::chrono::seconds(1));
    const json::Value before = json::parse(*integration.auth_string);
    const std::vector<std::string> scopes_before = integration.auth_scopes;
    env.x.server().answer_next(is_token_call, fakes::Reply{200, {}, c.answer, "application/json"});
    const auto asked = common::oauth::now();
    try {
      EXPECT_EQ(integration_access_token(integration, *env.http, env.settings, env.refresher),
                c.access_token ? c.access_token : "(none)");
    } catch (const host::NotFoundException& error) {
      EXPECT_EQ(c.access_token, nullptr);
      EXPECT_STREQ(error.what(), "Access token not found, failed to refresh token");
    }
    const auto stored =
        env.host.integrations.get_integration(integration.client_id, integration.user_id, "twitter", "ada");
    ASSERT_TRUE(stored);
    const json::Object record = json::parse(*stored->auth_string).as_object();
    const json::Value expected_refresh = c.refresh_token ? json::Value(c.refresh_token) : before.at("refresh_token");
    EXPECT_EQ(record.at("refresh_token"), expected_refresh);
    EXPECT_FALSE(record.contains("scope"));
    EXPECT_EQ((record.end() - 1)->key(), "expires_at");
    const std::vector<std::string> expected_scopes =
        c.new_scopes ? std::vector<std::string>{"tweet.read", "offline.access"} : scopes_before;
    EXPECT_EQ(stored->auth_scopes, expected_scopes);
    const auto expiry = common::oauth::parse_expiry(record.at("expires_at").as_string());
    ASSERT_TRUE(expiry);
    if (c.due_at_once) {
      EXPECT_LE(*expiry, common::oauth::now());
    } else {
      EXPECT_GE(*expiry, asked + std::chrono::seconds(7200));
    }

    // The next renewal presents the refresh token the record holds.
    const auto next = c.due_at_once ? *stored : expire(env, *stored, common::oauth::now() - std::chrono::seconds(1));
    const std::string renewed = std::string("x-renewed-") + c.name;
    env.x.server().answer_next(is_token_call, fakes::Reply::json(json::Object{{"expires_in", 7200},
                                                                              {"access_token", renewed},
                                                                              {"scope", "tweet.read offline.access"},
                                                                              {"refresh_token", renewed + "-r"}}));
    const std::size_t requests = env.x.server().request_count();
    EXPECT_EQ(integration_access_token(next, *env.http, env.settings, env.refresher), renewed);
    const auto sent = env.x.server().requests();
    ASSERT_GT(sent.size(), requests);
    EXPECT_EQ(json::Value(fakes::pair_value(sent[requests].form(), "refresh_token").value_or("")), expected_refresh);
    integration = *env.host.integrations.get_integration(integration.client_id, integration.user_id, "twitter", "ada");
  }
}

// X's lifetime is kept as sent, however long; only one past what a stored
// date should hold is bounded, to a year.
TEST(XTokenRenewalAnswersTest, TheLifetimeIsKeptAsSentUpToAYear) {
  XEnv env;
  const auto integration = env.store(env.authorize());
  struct Case {
    const char* expires_in;
    std::chrono::seconds lifetime;
  };
  const Case cases[] = {
      {"86400", std::chrono::seconds(86400)},
      {"2592000", std::chrono::seconds(2592000)},
      {"1e30", vesk::credentials::kLongestTokenLifetime},
      {"1000000000000000000000000000000", vesk::credentials::kLongestTokenLifetime},
      {"9223372036854775807", vesk::credentials::kLongestTokenLifetime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    const auto stale = expire(env, *env.host.integrations.get_integration(integration.client_id, integration.user_id,
                                                                          "twitter", "ada"),
                              common::oauth::now() - std::chrono::seconds(1));
    env.x.server().answer_next(
        [](const fakes::RecordedRequest& request) { return request.path == "/2/oauth2/token"; },
        fakes::Reply{200, {}, std::string(R"({"token_type": "bearer", "expires_in": )") + c.expires_in +
                                  R"(, "access_token": "x-long", "scope": "tweet.read", "refresh_token": "x-r-)" +
                                  c.expires_in + R"("})",
                     "application/json"});
    const auto before = common::oauth::now();
    EXPECT_EQ(integration_access_token(stale, *env.http, env.settings, env.refresher), "x-long");
    const auto after = common::oauth::now();
    const auto stored =
        env.host.integrations.get_integration(integration.client_id, integration.user_id, "twitter", "ada");
    const auto expiry = common::oauth::parse_expiry(json::parse(*stored->auth_string).at("expires_at").as_string());
    ASSERT_TRUE(expiry);
    EXPECT_GE(*expiry, before + c.lifetime);
    EXPECT_LE(*expiry, after + c.lifetime);
  }
}

}  // namespace
}  // namespace vesk::twitter::credentials
