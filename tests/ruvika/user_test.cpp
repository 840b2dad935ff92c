// The plugin "ruvika" end to end: the real server on a loopback port, the HR
// service fake behind its hosts, a browser-like client following the OAuth
// redirects. Linking, user info, renewal of an expired token, failed renewal,
// the stored texts renewals leave and those no renewal can mend, a callback
// without (or with a damaged) tenant, the master key's 401, and reading an
// integration.

#include "fakes/fake_ruvika.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/test_http_client.hpp"
#include "host/config_service.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/client.hpp"
#include "ruvika/credentials/auth.hpp"
#include "ruvika/plugin.hpp"
#include "server/host_services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace vesk::ruvika {
namespace {

constexpr const char* kApiUrl = "https://connectors.example.test";
constexpr const char* kMasterKey = "ruvika-master-key";
constexpr const char* kCallbackUrl = "https://app.example.test/linked";

struct Caller {
  std::string api_key;
  std::string token;
  std::string client_id;
  std::string user_id;
};

class RuvikaPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
    fake_ = std::make_unique<fakes::FakeRuvika>("hr-client", "hr-secret");
    const std::string remap =
        "api.ruvika.com=" + fake_->base_url() + ",auth.ruvika.com=" + fake_->base_url();
    server_ = std::make_unique<fakes::LoopbackConnectorServer>("ruvika",
                                                 std::map<std::string, std::string>{{"VESK_UPSTREAM_REMAP", remap},
                                                  {"VESK_API_URL", kApiUrl},
                                                  {"RUVIKA_CLIENT_ID", "hr-client"},
                                                  {"RUVIKA_CLIENT_SECRET", "hr-secret"}},
                                                 [](server::PluginList& plugins) { add_ruvika_plugin(plugins); });
    browser_ = vesk::fakes::test_http_client(host::ConfigService(
        {{"VESK_UPSTREAM_REMAP", remap + ",connectors.example.test=http://127.0.0.1:" + std::to_string(server_->port())}},
        false));
  }
  static void TearDownTestSuite() {
    browser_.reset();
    server_.reset();
    fake_.reset();
  }

  Caller new_caller(const std::string& name, bool can_get_integrations = false) {
    auto& services = server_->services();
    const auto created = services.create_client_service().create_client(name, can_get_integrations);
    const auto user = services.create_user_service().create_user(created.api_key, name + "-user");
    return {created.api_key, services.create_token_service().create_token(user).token, created.client.id, user.id};
  }

  static http::Response call(const std::string& method, const std::string& path, const Caller* caller,
                             std::optional<json::Value> body = std::nullopt, const std::string& api_key = "",
                             const http::Headers& extra = {}) {
    http::Request request;
    request.method = method;
    request.url = std::string(kApiUrl) + "/connectors/ruvika" + path;
    if (caller != nullptr) {
      request.headers.add("X-Api-Key", caller->api_key);
      request.headers.add("Authorization", "Bearer " + caller->token);
    } else if (!api_key.empty()) {
      request.headers.add("X-Api-Key", api_key);
    }
    for (const auto& [name, value] : extra) request.headers.set(name, value);
    if (body) request.body = http::JsonBody{std::move(*body)};
    return browser_->perform(request);
  }

  // Starts a link and follows the browser through the HR service back to the
  // caller's page; answers where the browser ends up.
  static std::string link(const Caller& caller) {
    const auto started = call("POST", "/integrations", &caller,
                              json::Object{{"auth_type", "oauth2"}, {"callback_url", kCallbackUrl}});
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string url(started.json().at("data").at("url").as_string());
    const auto at_service = browser_->perform(http::Request{.url = url});
    EXPECT_EQ(at_service.status, 302) << at_service.body;
    const auto back = browser_->perform(http::Request{.url = at_service.header("Location").value_or("")});
    EXPECT_TRUE(back.status == 302 || back.status == 307) << back.status << back.body;
    return back.header("Location").value_or("");
  }

  // A new caller with `username`@example.com linked in the tenant "acme".
  Caller linked_caller(const std::string& name, const std::string& username) {
    const Caller caller = new_caller(name);
    fake_->set_account("acme", json::Object{{"id", "u-" + username},
                                            {"email", username + "@example.com"},
                                            {"username", username},
                                            {"roles", json::Array{}}});
    (void)link(caller);
    return caller;
  }

  std::vector<host::store::ThirdPartyIntegrationAuth> stored(const Caller& caller) {
    return server_->services().integrations().get_integrations(caller.client_id, caller.user_id, "ruvika");
  }

  static inline std::unique_ptr<fakes::FakeRuvika> fake_;
  static inline std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  static inline std::shared_ptr<http::Client> browser_;
};

TEST_F(RuvikaPluginTest, LinksATenantAccountAndAnswersItsUserInfo) {
  const Caller caller = new_caller("link");
  // The fake keeps the requests of every case: this one's come after.
  const std::size_t earlier = fake_->server().requests().size();
  fake_->set_account("acme", json::parse(R"({"id": "u-7", "email": "ada_l@example.com", "username": "ada",
      "employee": {"id": "e-1", "name": "Ada Lovelace", "grade": 7},
      "roles": [{"id": "r-1", "name": "admin", "active": true, "scope": "all"}], "locale": "en"})")
                                       .as_object());
  const auto started = call("POST", "/integrations", &caller,
                            json::Object{{"auth_type", "oauth2"}, {"callback_url", kCallbackUrl}});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(std::string(started.json().at("data").at("url").as_string()).rfind(
                "https://auth.ruvika.com/oauth/authorize?response_type=code&client_id=hr-client&redirect_uri="
                "https%3A%2F%2Fconnectors.example.test%2Fconnectors%2Fruvika%2Fsuccess-authorize-callback"
                "&scope=all&state=",
                0),
            0u)
      << started.body;
  EXPECT_EQ(link(caller), std::string(kCallbackUrl) + "?user_identifier=ada_l%40example.com_acme");

  const auto records = stored(caller);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].user_identifier, "ada_l@example.com_acme");
  EXPECT_EQ(records[0].auth_scopes, (std::vector<std::string>{"all", "users:read"}));
  const auto data = credentials::read_auth_string(records[0].auth_string);
  EXPECT_EQ(data.at("tenant"), "acme");
  EXPECT_TRUE(data.contains("refresh_token"));

  const auto info = call("POST", "/userinfo", &caller);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(json::dump(info.json()),
            R"({"data":{"id":"u-7","email":"ada_l@example.com","username":"ada",)"
            R"("employee":{"id":"e-1","name":"Ada Lovelace"},"roles":[{"id":"r-1","name":"admin","active":true}]},)"
            R"("meta":null})");

  // The code exchange as the service saw it.
  const auto requests = fake_->server().requests();
  std::size_t exchanges = 0;
  for (std::size_t i = earlier; i < requests.size(); ++i) {
    const auto& request = requests[i];
    if (request.path != "/oauth/token" || request.body.find("authorization_code") == std::string::npos) continue;
    ++exchanges;
    EXPECT_EQ(request.header("Tenant"), "acme");
    EXPECT_EQ(fakes::pair_value(request.form(), "redirect_uri"),
              std::string(kApiUrl) + "/connectors/ruvika/success-authorize-callback");
  }
  EXPECT_EQ(exchanges, 1u);
}

TEST_F(RuvikaPluginTest, AnExpiredTokenIsRenewedAndAFailedRenewalLeavesTheIntegrationWorking) {
  const Caller caller = new_caller("renew");
  fake_->set_account("acme", json::parse(R"({"id": "u-1", "email": "bo@example.com", "username": "bo",
      "roles": []})").as_object());
  (void)link(caller);
  const auto before = stored(caller).at(0);

  fake_->expire_access_tokens();
  const std::size_t refreshes = fake_->refreshes();
  const auto renewed = call("POST", "/userinfo", &caller);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(fake_->refreshes(), refreshes + 1);
  const auto after = stored(caller).at(0);
  EXPECT_NE(after.auth_string, before.auth_string);

  // The service is down while renewing: nothing stored, a clear error, and
  // the integration works again once the service is back.
  fake_->expire_access_tokens();
  fake_->answer_next_refresh(fakes::Reply::json(json::Object{{"message", "service unavailable"}}, 503));
  const auto failed = call("POST", "/userinfo", &caller);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.json().at("detail"), "Failed to refresh integration token: service unavailable");
  EXPECT_TRUE(failed.header("Retry-After").has_value()) << "an outage says when to try again";
  EXPECT_EQ(stored(caller).at(0).auth_string, after.auth_string);
  EXPECT_EQ(call("POST", "/userinfo", &caller).status, 200);
}

TEST_F(RuvikaPluginTest, AnExpiredRefreshTokenAsksTheUserToLinkAgain) {
  const Caller caller = new_caller("relink");
  fake_->set_account("acme", json::parse(R"({"id": "u-3", "email": "di@example.com", "username": "di",
      "roles": []})").as_object());
  (void)link(caller);
  fake_->expire_access_tokens();
  fake_->expire_refresh_tokens();
  const auto answer = call("POST", "/userinfo", &caller);
  fake_->expire_refresh_tokens(false);
  EXPECT_EQ(answer.status, 401) << answer.body;
  EXPECT_EQ(answer.json().at("detail"),
            "The Ruvika refresh token has expired and the integration was removed: link the Ruvika account again");
  EXPECT_TRUE(stored(caller).empty());
}

// What the service may answer a renewal, and the stored text it leaves: a
// text without a usable access token is renewed first by the next call, with
// the refresh token the answer brought; an answer without a new refresh token
// keeps the stored one (the service left it valid); a refusal answered with
// 200 stores nothing and spends nothing. Each once left every later call a
// bare 500.
TEST_F(RuvikaPluginTest, EveryStoredTextARenewalLeavesServesTheLaterCalls) {
  constexpr const char* kNoAccessToken = "Failed to automatically refresh integration token. Errors: Invalid token";
  struct Case {
    const char* name;
    std::function<void()> renewal_answer;
    int status;          // of the call that meets the renewal
    const char* detail;  // null: not checked
    bool stored;         // whether the answer replaced the stored text
  };
  const Case cases[] = {
      {"no access token",
       [] { fake_->change_next_refresh([](json::Object& answer) { answer.erase("access_token"); }); }, 502,
       kNoAccessToken, true},
      {"access token a number",
       [] { fake_->change_next_refresh([](json::Object& answer) { answer["access_token"] = 42; }); }, 502,
       kNoAccessToken, true},
      {"no refresh token",
       [] { fake_->change_next_refresh([](json::Object& answer) { answer.erase("refresh_token"); }); }, 200,
       nullptr, true},
      {"an error body",
       [] {
         fake_->answer_next_refresh(
             fakes::Reply::json(json::Object{{"statusCode", 400}, {"message", "Invalid refresh token"}}));
       },
       502, "Failed to refresh integration token: Invalid refresh token", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Caller caller = linked_caller("stored-text-" + std::to_string(++n), "fay");
    const std::string before = *stored(caller).at(0).auth_string;
    fake_->expire_access_tokens();
    c.renewal_answer();
    const auto met = call("POST", "/userinfo", &caller);
    EXPECT_EQ(met.status, c.status) << met.body;
    if (c.detail != nullptr) {
      EXPECT_EQ(met.json().at("detail"), c.detail);
    }
    EXPECT_EQ(*stored(caller).at(0).auth_string != before, c.stored);

    // Every later call is served, one whose token is refused again included,
    // and no spent refresh token is ever presented.
    const std::size_t refused = fake_->refused_refreshes();
    const auto later = call("POST", "/userinfo", &caller);
    EXPECT_EQ(later.status, 200) << later.body;
    fake_->expire_access_tokens();
    const auto renewed = call("POST", "/userinfo", &caller);
    EXPECT_EQ(renewed.status, 200) << renewed.body;
    EXPECT_EQ(fake_->refused_refreshes(), refused);
  }
}

// A stored text that no renewal can mend (its refresh token or tenant gone)
// answers 401 naming the account to link again, where it answered a bare
// 500, and nothing goes to the token endpoint. The record stays; its user
// removes it and links the account again.
TEST_F(RuvikaPluginTest, AStoredTextNoRenewalCanMendAsksToLinkTheAccountAgain) {
  constexpr const char* kPrefix = "The Ruvika credential of gus@example.com_acme ";
  constexpr const char* kSuffix = ": remove the integration and link the Ruvika account again";
  struct Case {
    const char* name;
    std::vector<const char*> dropped;  // members taken out of the stored text
    const char* why;
  };
  const Case cases[] = {
      {"no refresh token, its access token refused", {"refresh_token"}, "holds no refresh token to renew it with"},
      {"no token at all", {"access_token", "refresh_token"}, "holds no refresh token to renew it with"},
      {"no tenant", {"tenant"}, "names no tenant"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Caller caller = linked_caller("unmendable-" + std::to_string(++n), "gus");
    const auto record = stored(caller).at(0);
    json::Object text = credentials::read_auth_string(record.auth_string);
    for (const char* member : c.dropped) text.erase(member);
    (void)server_->services().integrations().update_integration_auth(record, credentials::write_auth_string(text),
                                                                      record.auth_scopes);
    fake_->expire_access_tokens();
    fake_->server().clear_requests();
    const auto answer = call("POST", "/userinfo", &caller);
    EXPECT_EQ(answer.status, 401) << answer.body;
    EXPECT_EQ(answer.json().at("detail"), json::Value(std::string(kPrefix) + c.why + kSuffix));
    for (const auto& request : fake_->server().requests()) EXPECT_NE(request.path, "/oauth/token");
    ASSERT_EQ(stored(caller).size(), 1u);

    const auto removed = call("DELETE", "/integrations/gus%40example.com_acme", &caller);
    EXPECT_EQ(json::dump(removed.json().at("data")), R"({"success":true})");
    EXPECT_EQ(link(caller), std::string(kCallbackUrl) + "?user_identifier=gus%40example.com_acme");
    EXPECT_EQ(call("POST", "/userinfo", &caller).status, 200);
  }
}

TEST_F(RuvikaPluginTest, ACallbackWithoutAUsableTenantStoresNothing) {
  const Caller caller = new_caller("tenantless");
  fake_->omit_tenant_next();
  EXPECT_EQ(link(caller), std::string(kCallbackUrl) + "?error=integration_error");
  for (const char* tenant : {"acme\r\nX-Injected: 1", "acme\x01"}) {
    fake_->set_account(tenant, json::parse(R"({"id": "u", "email": "x@example.com", "username": "x",
        "roles": []})").as_object());
    fake_->server().clear_requests();
    EXPECT_EQ(link(caller), std::string(kCallbackUrl) + "?error=integration_error");
    for (const auto& request : fake_->server().requests()) EXPECT_NE(request.path, "/oauth/token");
  }
  fake_->set_account(std::string(200, 't'), json::Object{});
  EXPECT_EQ(link(caller), std::string(kCallbackUrl) + "?error=integration_error");
  EXPECT_TRUE(stored(caller).empty());
}

TEST_F(RuvikaPluginTest, AMasterKeyGetsAClear401) {
  const auto answer = call("POST", "/userinfo", nullptr, std::nullopt, kMasterKey);
  EXPECT_EQ(answer.status, 401);
  EXPECT_NE(std::string(answer.json().at("detail").as_string()).find("master key"), std::string::npos)
      << answer.body;
}

TEST_F(RuvikaPluginTest, UserInfoRefusesCallersWithoutKeyTokenOrIntegration) {
  const Caller caller = new_caller("refused");
  const Caller bad_token{caller.api_key, "not-a-token", caller.client_id, caller.user_id};
  struct Case {
    const char* name;
    const Caller* caller;
    const char* api_key;
    http::Headers extra;
    int status;
    const char* detail;  // null: not checked
  };
  const Case cases[] = {
      {"no key", nullptr, "", {}, 401, nullptr},
      {"unknown key", nullptr, "no-such-key", {}, 401, nullptr},
      {"bad token", &bad_token, "", {}, 401, nullptr},
      {"no integration", &caller, "", {}, 404,
       "Integration does not exist: No account is linked to ruvika. Please integrate first."},
      {"named integration missing", &caller, "", {{"x-vesk-integration", "ghost_acme"}}, 404,
       "Integration does not exist: No ghost_acme account found on ruvika. Please integrate first."},
  };
  const std::size_t lookups = fake_->user_lookups();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call("POST", "/userinfo", c.caller, std::nullopt, c.api_key, c.extra);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.detail != nullptr) {
      EXPECT_EQ(answer.json().at("detail"), c.detail);
    }
  }
  EXPECT_EQ(fake_->user_lookups(), lookups) << "a refused call reached the HR service";
}

TEST_F(RuvikaPluginTest, ReadingAnIntegrationRenewsOnlyExpiredTokensAndAnExpiredRefreshTokenAsksToLogIn) {
  const Caller caller = new_caller("reader", /*can_get_integrations=*/true);
  fake_->set_account("globex", json::parse(R"({"id": "u-2", "email": "cy@example.com", "username": "cy",
      "roles": []})").as_object());
  (void)link(caller);
  const auto record = stored(caller).at(0);
  const std::string path = "/integrations/cy%40example.com_globex";
  const std::size_t refreshes = fake_->refreshes();

  const auto fresh = call("GET", path, &caller);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.json().at("data").at("auth_string"), json::Value(*record.auth_string));
  EXPECT_EQ(fake_->refreshes(), refreshes) << "a valid token was renewed";

  // Its stored expiry has passed.
  json::Object data = credentials::read_auth_string(record.auth_string);
  data["expires_at"] = "2000-01-01T00:00:00Z";
  (void)server_->services().integrations().update_integration_auth(record, credentials::write_auth_string(data),
                                                                    record.auth_scopes);
  const auto renewed = call("GET", path, &caller);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(fake_->refreshes(), refreshes + 1);
  EXPECT_NE(renewed.json().at("data").at("auth_string"), json::Value(*record.auth_string));

  const auto latest = stored(caller).at(0);
  data = credentials::read_auth_string(latest.auth_string);
  data["expires_at"] = "2000-01-01T00:00:00Z";
  (void)server_->services().integrations().update_integration_auth(latest, credentials::write_auth_string(data),
                                                                    latest.auth_scopes);
  fake_->expire_refresh_tokens();
  const auto expired = call("GET", path, &caller);
  EXPECT_EQ(json::dump(expired.json().at("data")),
            R"({"success":false,"error":"Token expired and failed to refresh, please re-login"})");
  EXPECT_TRUE(stored(caller).empty());
  fake_->expire_refresh_tokens(false);
}

// A renewal answered with the rotated refresh token but no access token:
// the read answers the record as it was read, the store keeps the answer,
// and the next read renews with the refresh token it brought.
TEST_F(RuvikaPluginTest, AReadWhoseRenewalBringsNoAccessTokenKeepsTheLink) {
  const Caller caller = new_caller("rotated", /*can_get_integrations=*/true);
  fake_->set_account("initech", json::parse(R"({"id": "u-3", "email": "di@example.com", "username": "di",
      "roles": []})").as_object());
  (void)link(caller);
  const auto record = stored(caller).at(0);
  json::Object data = credentials::read_auth_string(record.auth_string);
  data["expires_at"] = "2000-01-01T00:00:00Z";
  const auto expired = server_->services().integrations().update_integration_auth(
      record, credentials::write_auth_string(data), record.auth_scopes);
  const std::string path = "/integrations/di%40example.com_initech";
  std::string rotated;
  fake_->change_next_refresh([&](json::Object& answer) {
    rotated = std::string(answer.at("refresh_token").as_string());
    answer.erase("access_token");
  });
  const auto first = call("GET", path, &caller);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json().at("data").at("auth_string"), json::Value(*expired.auth_string));
  const json::Object kept = credentials::read_auth_string(stored(caller).at(0).auth_string);
  EXPECT_EQ(kept.at("refresh_token"), json::Value(rotated));
  EXPECT_FALSE(kept.contains("access_token"));

  const std::size_t refused = fake_->refused_refreshes();
  const auto second = call("GET", path, &caller);
  ASSERT_EQ(second.status, 200) << second.body;
  const json::Object renewed = json::parse(second.json().at("data").at("auth_string").as_string()).as_object();
  EXPECT_TRUE(renewed.contains("access_token"));
  EXPECT_NE(renewed.at("refresh_token"), json::Value(rotated));
  EXPECT_EQ(fake_->refused_refreshes(), refused) << "the rotated refresh token was not the one presented";
  EXPECT_EQ(call("POST", "/userinfo", &caller).status, 200);
}

}  // namespace
}  // namespace vesk::ruvika
