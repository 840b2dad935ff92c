// The HR API client against the loopback HR service: the headers of an API
// call, renewal of refused or missing tokens (once, single flight, stored
// rotated, every success answer holding a token stored whatever else it
// lacks), and what a failed renewal leaves behind.

#include "common/exception.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/requester_who_hangs_up.hpp"
#include "ruvika/errors.hpp"
#include "ruvika/services/user.hpp"
#include "ruvika/ruvika_env.hpp"
#include "web/errors.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vesk::ruvika::services {
namespace {

using testing::RuvikaEnv;

class RuvikaServiceTest : public ::testing::Test {
 protected:
  RuvikaUserInfoService service_for(const host::store::ThirdPartyIntegrationAuth& record) {
    return RuvikaUserInfoService(credentials::RuvikaCredentials::from_stored(record), env_.settings, env_.host.integrations,
                                 env_.http, env_.refresher);
  }

  RuvikaEnv env_;
};

TEST_F(RuvikaServiceTest, UserInfoCallCarriesTheCredentialHeadersUnderTheVersion) {
  const auto record = env_.link("acme");
  env_.fake.server().clear_requests();
  const json::Value user = service_for(record).get_user_info();
  EXPECT_EQ(user.at("email"), "ada@example.com");
  const auto requests = env_.fake.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/users/me");
  const auto stored = credentials::read_auth_string(record.auth_string);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(stored.at("access_token").as_string()));
  EXPECT_EQ(requests[0].header("Tenant"), "acme");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(RuvikaServiceTest, ARefusedTokenIsRenewedStoredAndTheCallRepeatedOnce) {
  const auto record = env_.link("acme");
  env_.fake.expire_access_tokens();
  const json::Value user = service_for(record).get_user_info();
  EXPECT_EQ(user.at("username"), "ada");
  EXPECT_EQ(env_.fake.refreshes(), 1u);

  const auto stored = env_.reread(record);
  ASSERT_TRUE(stored);
  const json::Object data = credentials::read_auth_string(stored->auth_string);
  const json::Object before = credentials::read_auth_string(record.auth_string);
  EXPECT_NE(data.at("access_token"), before.at("access_token"));
  EXPECT_NE(data.at("refresh_token"), before.at("refresh_token"));
  EXPECT_EQ(data.at("tenant"), "acme");
  EXPECT_TRUE(credentials::stored_expiry(data));
  EXPECT_EQ(stored->auth_scopes, (std::vector<std::string>{"all", "users:read"}));
  // The token request: Basic client authentication and the tenant header.
  const auto requests = env_.fake.server().requests();
  const auto refresh = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.path == "/oauth/token" && r.body.find("refresh_token") != std::string::npos;
  });
  ASSERT_NE(refresh, requests.end());
  EXPECT_EQ(refresh->header("Tenant"), "acme");
  EXPECT_FALSE(refresh->has_header("Content-Type") && refresh->header("Content-Type") == "application/json");
}

TEST_F(RuvikaServiceTest, ConcurrentCallsWithAnExpiredTokenRenewItOnce) {
  constexpr int kCalls = 6;
  const auto record = env_.link("acme");
  env_.fake.expire_access_tokens();
  env_.fake.hold_refreshes(true);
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
  const common::oauth::SingleFlightRefresh refresher(env_.host.cache, env_.host.integrations, options);
  std::vector<std::string> usernames(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      const RuvikaUserInfoService service(credentials::RuvikaCredentials::from_stored(record), env_.settings,
                                          env_.host.integrations, env_.http, refresher);
      try {
        usernames[i] = std::string(service.get_user_info().at("username").as_string());
      } catch (const std::exception& error) {
        usernames[i] = error.what();
      }
    });
  }
  {
    // One call is at the token endpoint; release it once every other one waits.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, vesk::testing::kHangGuard, [&] { return waiting >= kCalls - 1; }));
  }
  env_.fake.hold_refreshes(false);
  env_.fake.server().release();
  for (auto& call : calls) call.join();
  for (const auto& username : usernames) EXPECT_EQ(username, "ada");
  EXPECT_EQ(env_.fake.refreshes(), 1u);
  EXPECT_EQ(env_.fake.refused_refreshes(), 0u) << "a spent refresh token was presented";
}

// The HR service spends a refresh token as it answers new ones: a requester who
// hangs up while they are on their way must not leave the spent one stored.
TEST_F(RuvikaServiceTest, ARequesterWhoHangsUpDuringTheExchangeLeavesTheNewTokensStored) {
  const auto record = env_.link("acme");
  env_.fake.expire_access_tokens();
  env_.fake.hold_refreshes(true);
  const std::size_t requests = env_.fake.server().request_count();
  fakes::RequesterWhoHangsUp requester([&] { (void)service_for(record).get_user_info(); });
  // The refused call, then the renewal.
  ASSERT_TRUE(env_.fake.server().wait_for_requests(requests + 2));
  requester.hang_up();
  env_.fake.hold_refreshes(false);
  env_.fake.server().release();
  requester.finish();
  const auto stored = env_.reread(record);
  ASSERT_TRUE(stored);
  EXPECT_NE(credentials::read_auth_string(stored->auth_string).at("refresh_token"),
            credentials::read_auth_string(record.auth_string).at("refresh_token"));
  env_.fake.expire_access_tokens();
  EXPECT_EQ(service_for(*stored).get_user_info().at("username"), "ada");
  EXPECT_EQ(env_.fake.refreshes(), 2u);
  EXPECT_EQ(env_.fake.refused_refreshes(), 0u) << "a spent refresh token was presented";
}

// The service spends the old refresh token as it answers, so every success
// answer holding a token replaces the stored text (plus our tenant) before
// its access token is looked at. One without a usable access token fails the
// call and is due at once; the next call renews with the refresh token it
// brought, before sending anything. One without a new refresh token serves
// the call and keeps the stored one, which the service left valid (the text
// used to lose it, and every later renewal with it).
TEST_F(RuvikaServiceTest, EverySuccessAnswerIsStoredBeforeItsAccessTokenIsLookedAt) {
  struct Case {
    const char* name;
    std::function<void(json::Object&)> change;
    bool has_access_token;
  };
  const Case cases[] = {
      {"no access token", [](json::Object& answer) { answer.erase("access_token"); }, false},
      {"empty access token", [](json::Object& answer) { answer["access_token"] = ""; }, false},
      {"access token not text", [](json::Object& answer) { answer["access_token"] = 5; }, false},
      {"the refresh token alone",
       [](json::Object& answer) { answer = json::Object{{"refresh_token", answer.at("refresh_token")}}; }, false},
      {"no refresh token", [](json::Object& answer) { answer.erase("refresh_token"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto record = env_.link("acme");
    env_.fake.expire_access_tokens();
    json::Object answered;
    env_.fake.change_next_refresh([&](json::Object& answer) {
      c.change(answer);
      answered = answer;
    });
    const auto asked = common::oauth::now();
    if (c.has_access_token) {
      EXPECT_EQ(service_for(record).get_user_info().at("username"), "ada");
    } else {
      try {
        (void)service_for(record).get_user_info();
        ADD_FAILURE() << "no error";
      } catch (const RuvikaRequestError& error) {
        EXPECT_STREQ(error.what(), "Failed to automatically refresh integration token. Errors: Invalid token");
      }
    }
    const auto stored = env_.reread(record);
    ASSERT_TRUE(stored);
    json::Object text = credentials::read_auth_string(stored->auth_string);
    EXPECT_EQ(text.at("tenant"), "acme");
    const auto expiry = credentials::stored_expiry(text);
    ASSERT_TRUE(expiry);
    if (c.has_access_token) {
      EXPECT_GT(*expiry, asked);
    } else {
      EXPECT_LE(*expiry, common::oauth::now());  // the next read of the integration renews
    }
    json::Object expected = answered;
    if (!expected.contains("refresh_token")) {
      expected["refresh_token"] = credentials::read_auth_string(record.auth_string).at("refresh_token");
    }
    text.erase("tenant");
    text.erase("expires_at");
    EXPECT_EQ(json::dump(text), json::dump(expected));
    EXPECT_EQ(stored->auth_scopes, credentials::split_scope(answered));

    // The next call whose token the service refuses, or which has none,
    // renews with the refresh token the text holds.
    env_.fake.expire_access_tokens();
    env_.fake.server().clear_requests();
    const std::size_t refreshes = env_.fake.refreshes();
    EXPECT_EQ(service_for(*stored).get_user_info().at("username"), "ada");
    EXPECT_EQ(env_.fake.refreshes(), refreshes + 1);
    if (!c.has_access_token) {
      EXPECT_EQ(env_.fake.server().requests().front().path, "/oauth/token") << "a call went out without a token";
    }
  }
  EXPECT_EQ(env_.fake.refused_refreshes(), 0u) << "a spent refresh token was presented";
}

// A success holding no token is no answer to store: a body that is no JSON
// object, or a refusal answered with 200 (the service spent nothing). The
// stored text stays, and its refresh token serves the next call.
TEST_F(RuvikaServiceTest, ARenewalAnswerWithoutAnyTokenStoresNothing) {
  const auto record = env_.link("acme");
  env_.fake.expire_access_tokens();
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"[1, 2]", "Failed to refresh integration token: the token endpoint answered with no JSON object"},
      {R"({"statusCode": 400, "message": "Invalid refresh token"})",
       "Failed to refresh integration token: Invalid refresh token"},
      {R"({"token_type": "Bearer", "access_token": 42})",
       "Failed to refresh integration token: the token endpoint answered without a token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    env_.fake.answer_next_refresh(fakes::Reply{200, {}, c.body, "application/json"});
    try {
      (void)service_for(record).get_user_info();
      ADD_FAILURE() << "no error";
    } catch (const RuvikaRequestError& error) {
      EXPECT_STREQ(error.what(), c.error);
      EXPECT_EQ(error.status_code(), 502);
    }
    EXPECT_EQ(env_.reread(record)->auth_string, record.auth_string);
  }
  EXPECT_EQ(service_for(record).get_user_info().at("username"), "ada");
}

// A text without a refresh token cannot be renewed: nothing is sent to the
// token endpoint, the caller is told which account to link again, and the
// record stays for its user to remove.
TEST_F(RuvikaServiceTest, ATextWithoutARefreshTokenAsksForANewLinkWithoutAskingTheService) {
  auto record = env_.link("acme");
  json::Object text = credentials::read_auth_string(record.auth_string);
  text.erase("refresh_token");
  record = env_.host.integrations.update_integration_auth(record, credentials::write_auth_string(text),
                                                          record.auth_scopes);
  EXPECT_EQ(service_for(record).get_user_info().at("username"), "ada") << "its access token still serves";
  env_.fake.expire_access_tokens();
  env_.fake.server().clear_requests();
  try {
    (void)service_for(record).get_user_info();
    ADD_FAILURE() << "no error";
  } catch (const host::UnauthorizedException& error) {
    EXPECT_STREQ(error.what(),
                 "The Ruvika credential of ada@example.com_acme holds no refresh token to renew it with: remove "
                 "the integration and link the Ruvika account again");
  }
  for (const auto& request : env_.fake.server().requests()) EXPECT_NE(request.path, "/oauth/token");
  EXPECT_EQ(env_.reread(record)->auth_string, record.auth_string);
}

TEST_F(RuvikaServiceTest, AnOutageAtTheTokenEndpointSaysWhenToTryAgainAndKeepsTheLink) {
  const auto record = env_.link("acme");
  env_.fake.expire_access_tokens();
  struct Case {
    const char* name;
    fakes::Reply reply;
    const char* retry_after;
  };
  const Case cases[] = {
      {"503 with its own Retry-After", fakes::Reply::text("busy", 503).with_header("Retry-After", "7"), "7"},
      {"500", fakes::Reply::json(json::Object{{"message", "internal error"}}, 500), "5"},
      {"429", fakes::Reply::json(json::Object{{"message", "slow down"}}, 429), "5"},
      {"temporarily_unavailable",
       fakes::Reply::json(json::Object{{"error", "temporarily_unavailable"}, {"message", "maintenance"}}, 400), "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.fake.answer_next_refresh(c.reply);
    try {
      (void)service_for(record).get_user_info();
      ADD_FAILURE() << "no error";
    } catch (const web::HttpError& error) {
      const web::Response answer = error.to_response();
      EXPECT_EQ(answer.status, 502);
      EXPECT_EQ(answer.headers.get("Retry-After").value_or(""), c.retry_after);
      EXPECT_EQ(error.detail().rfind("Failed to refresh integration token: ", 0), 0u) << error.detail();
    }
    EXPECT_EQ(env_.reread(record)->auth_string, record.auth_string);
  }
  EXPECT_EQ(service_for(record).get_user_info().at("username"), "ada");
}

TEST_F(RuvikaServiceTest, AnExpiredRefreshTokenRemovesTheIntegration) {
  const auto record = env_.link("acme");
  env_.fake.expire_access_tokens();
  env_.fake.expire_refresh_tokens();
  try {
    (void)service_for(record).get_user_info();
    FAIL() << "no error";
  } catch (const host::UnauthorizedException& error) {
    EXPECT_STREQ(error.what(),
                 "The Ruvika refresh token has expired and the integration was removed: link the Ruvika account "
                 "again");
  }
  EXPECT_FALSE(env_.reread(record));
}

TEST_F(RuvikaServiceTest, RefusalsThatAreNotAboutTheTokenAreNotRenewed) {
  const auto record = env_.link("acme");
  struct Case {
    int status;
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {500, R"({"message": "database down"})", "Ruvika API answered 500: database down"},
      {401, R"({"message": "jwt expired"})", "Ruvika API answered 401: jwt expired"},
      {403, R"({"error": "no message"})", "Ruvika API answered 403: "},
      {502, "<html>bad gateway</html>", "Ruvika API answered 502: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    env_.fake.server().on("GET", "/v1/users/me", fakes::Reply{.status = c.status, .body = c.body,
                                                              .content_type = "application/json"});
    try {
      (void)service_for(record).get_user_info();
      ADD_FAILURE() << "no error";
    } catch (const RuvikaStatusError& error) {
      EXPECT_STREQ(error.what(), c.message);
      EXPECT_EQ(error.status_code(), 502);
    }
  }
  EXPECT_EQ(env_.fake.refreshes() + env_.fake.refused_refreshes(), 0u);
}

TEST_F(RuvikaServiceTest, ARepeatedCallThatFailsAgainIsNotRenewedTwice) {
  const auto record = env_.link("acme");
  env_.fake.server().on("GET", "/v1/users/me",
                        fakes::Reply::json(json::Object{{"message", "Invalid token"}}, 401));
  EXPECT_THROW((void)service_for(record).get_user_info(), RuvikaStatusError);
  EXPECT_EQ(env_.fake.refreshes(), 1u);
}

TEST_F(RuvikaServiceTest, EndpointClassification) {
  EXPECT_TRUE(RuvikaServiceBase::is_oauth_endpoint("/oauth/token"));
  EXPECT_TRUE(RuvikaServiceBase::is_oauth_endpoint("/x/myoauthy"));
  EXPECT_FALSE(RuvikaServiceBase::is_oauth_endpoint("/OAuth/token"));
  EXPECT_TRUE(RuvikaServiceBase::is_token_related_error("Invalid TOKEN"));
  EXPECT_TRUE(RuvikaServiceBase::is_token_related_error("missing Bearer"));
  EXPECT_FALSE(RuvikaServiceBase::is_token_related_error("jwt expired"));
  EXPECT_TRUE(RuvikaServiceBase::is_expired_refresh_token_message("JWT Expired"));
}

}  // namespace
}  // namespace vesk::ruvika::services
