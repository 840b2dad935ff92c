// The plugin "twitter" end to end: the real server on a loopback port, the X
// fake behind x.com and api.x.com, a browser-like client following the OAuth
// redirects. Linking with PKCE (the verifier never in the state), each read
// route, an expired token renewed once under concurrent calls, and removal
// that revokes the tokens the record holds and ends the link whatever status X
// answers, but keeps it when a revocation gets no answer. Removal always ends
// a link, even one whose record lacks a token (a renewal answer can leave one
// out), where insisting on both tokens would keep the record and refuse every
// new link of the account; and a renewal that races a removal leaves no pair
// live at X.

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/requester_who_hangs_up.hpp"
#include "fakes/fake_x.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "handler/header.hpp"
#include "host/config_service.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/encryption_manager.hpp"
#include "host/crypto/random.hpp"
#include "host/store/database.hpp"
#include "host/store/sql_integration_service.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/client.hpp"
#include "twitter/credentials/token.hpp"
#include "twitter/plugin.hpp"
#include "twitter/x_env.hpp"
#include "server/host_services.hpp"
#include "fakes/test_http_client.hpp"
#include "common/oauth/token_refresh.hpp"
#include "common/oauth/token_request.hpp"
#include "twitter/constants.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::twitter {
namespace {

constexpr const char* kApiUrl = "https://connectors.example.test";
constexpr const char* kMasterKey = "x-master-key";
constexpr const char* kCallbackUrl = "https://app.example.test/linked";

struct Caller {
  std::string api_key;
  std::string token;
  std::string client_id;
  std::string user_id;
};

class TwitterPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
    x_ = std::make_unique<fakes::FakeX>("x-client", "x-secret");
    testing::add_conversation(*x_);
    server_ = std::make_unique<fakes::LoopbackConnectorServer>(
        "twitter",
        std::map<std::string, std::string>{{"VESK_UPSTREAM_REMAP", x_->remap()},
                                           {"VESK_API_URL", kApiUrl},
                                           {"TWITTER_CLIENT_ID", "x-client"},
                                           {"TWITTER_CLIENT_SECRET", "x-secret"}},
        [](server::PluginList& plugins) { add_twitter_plugin(plugins); });
    browser_ = vesk::fakes::test_http_client(host::ConfigService(
        {{"VESK_UPSTREAM_REMAP",
          x_->remap() + ",connectors.example.test=http://127.0.0.1:" + std::to_string(server_->port())}},
        false));
  }
  static void TearDownTestSuite() {
    browser_.reset();
    server_.reset();
    x_.reset();
  }

  Caller new_caller(const std::string& name, bool can_get_integrations = false) {
    auto& services = server_->services();
    const auto created = services.create_client_service().create_client(name, can_get_integrations);
    const auto user = services.create_user_service().create_user(created.api_key, name + "-user");
    return {created.api_key, services.create_token_service().create_token(user).token, created.client.id, user.id};
  }

  static http::Response call(const std::string& method, const std::string& path, const Caller* caller,
                             std::optional<json::Value> body = std::nullopt, const std::string& api_key = "") {
    http::Request request;
    request.method = method;
    request.url = std::string(kApiUrl) + "/connectors/twitter" + path;
    if (caller != nullptr) {
      request.headers.add("X-Api-Key", caller->api_key);
      request.headers.add("Authorization", "Bearer " + caller->token);
    } else if (!api_key.empty()) {
      request.headers.add("X-Api-Key", api_key);
    }
    if (body) request.body = http::JsonBody{std::move(*body)};
    return browser_->perform(request);
  }

  static json::Value data(const http::Response& response) {
    EXPECT_EQ(response.status, 200) << response.body;
    return response.status == 200 ? response.json().at("data") : json::Value(nullptr);
  }

  // Links X user `x_user` and answers where the browser ends up, and the
  // authorization URL it started from.
  static std::pair<std::string, std::string> link(const Caller& caller, const std::string& x_user = "1") {
    x_->set_account(x_user);
    const auto started = call("POST", "/integrations", &caller,
                              json::Object{{"auth_type", "oauth2"}, {"callback_url", kCallbackUrl}});
    const std::string url(data(started).at("url").as_string());
    const auto at_x = browser_->perform(http::Request{.url = url});
    EXPECT_EQ(at_x.status, 302) << at_x.body;
    const auto back = browser_->perform(http::Request{.url = at_x.header("Location").value_or("")});
    return {back.header("Location").value_or(""), url};
  }

  std::optional<host::store::ThirdPartyIntegrationAuth> stored(const Caller& caller, const std::string& account) {
    return server_->services().integrations().get_integration(caller.client_id, caller.user_id, "twitter", account);
  }

  // Replaces the stored credential of `account`, as a renewal would.
  void store_credential(const Caller& caller, const std::string& account, const std::string& auth_string) {
    const auto record = *stored(caller, account);
    (void)server_->services().integrations().update_integration_auth(record, auth_string, record.auth_scopes);
  }

  // The revocations X received after its first `seen` requests: hint, token.
  static std::vector<std::pair<std::string, std::string>> revocations_since(std::size_t seen) {
    std::vector<std::pair<std::string, std::string>> sent;
    const auto requests = x_->server().requests();
    for (std::size_t i = seen; i < requests.size(); ++i) {
      if (requests[i].path != "/2/oauth2/revoke") continue;
      const auto form = requests[i].form();
      sent.emplace_back(fakes::pair_value(form, "token_type_hint").value_or(""),
                        fakes::pair_value(form, "token").value_or(""));
    }
    return sent;
  }

  static inline std::unique_ptr<fakes::FakeX> x_;
  static inline std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  static inline std::shared_ptr<http::Client> browser_;
};

TEST_F(TwitterPluginTest, LinksWithPkceKeepingTheVerifierOnTheServer) {
  const Caller caller = new_caller("link");
  const auto [landing, authorization_url] = link(caller);
  EXPECT_EQ(landing, std::string(kCallbackUrl) + "?user_identifier=ada");
  // The authorization URL as X received it; the state holds no verifier.
  const auto authorize = x_->server().requests();
  const auto request = std::find_if(authorize.begin(), authorize.end(),
                                    [](const auto& r) { return r.path == "/i/oauth2/authorize"; });
  ASSERT_NE(request, authorize.end());
  EXPECT_EQ(request->query_param("scope"),
            "tweet.read users.email users.read follows.read space.read list.read offline.access");
  EXPECT_EQ(request->query_param("code_challenge_method"), "S256");
  EXPECT_EQ(request->query.front().first, "response_type");
  EXPECT_NE(authorization_url.find("redirect_uri=https%3A%2F%2Fconnectors.example.test%2Fconnectors%2Ftwitter%2F"),
            std::string::npos);
  const json::Value state = json::parse(host::crypto::base64url_decode(*request->query_param("state")));
  std::vector<std::string> members;
  for (const auto& [name, value] : state.as_object()) members.emplace_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"client_id", "user_id", "state_code"}));

  const auto record = stored(caller, "ada");
  ASSERT_TRUE(record);
  const json::Value token = json::parse(*record->auth_string);
  EXPECT_FALSE(token.as_object().contains("scope"));
  EXPECT_EQ(std::string(token.at("expires_at").as_string()).back(), 'Z');
  EXPECT_EQ(record->auth_scopes.size(), 7u);
}

// Linking an account linked already is refused after X handed out a new
// pair: nothing would ever use or revoke that pair, so it is revoked there.
TEST_F(TwitterPluginTest, ALinkRefusedAfterXHandedOutAPairLeavesItRevoked) {
  const Caller caller = new_caller("links twice");
  (void)link(caller);
  const auto kept = stored(caller, "ada");
  ASSERT_TRUE(kept);
  const auto [landing, url] = link(caller);
  EXPECT_NE(landing.find("error="), std::string::npos) << landing;
  const auto [access, refresh] = x_->last_issued();
  EXPECT_FALSE(x_->is_live_access_token(access)) << "the refused link's pair is live at X";
  EXPECT_EQ(stored(caller, "ada")->auth_string, kept->auth_string);
}

TEST_F(TwitterPluginTest, EachReadRouteAnswersWhatXAnswers) {
  const Caller caller = new_caller("reader");
  (void)link(caller);
  struct Case {
    const char* path;
    const char* body;
    const char* data;
  };
  const Case cases[] = {
      {"/tweet_search", R"({"query": " fourth ", "lang": "en"})",
       R"({"data":[{"id":"105","text":"fourth","edit_history_tweet_ids":["105"]}],"meta":{"result_count":1}})"},
      {"/get_tweets", R"({"ids": ["101", "999"], "tweet_fields": ["author_id"]})", nullptr},
      {"/get_thread", R"({"id": "103"})", nullptr},
      {"/get-users", R"({"username": "bob"})", R"({"data":{"id":"2","name":"Bob","username":"bob"}})"},
      {"/get-users", R"({"ids": ["1"], "user_fields": ["description"]})",
       R"({"data":[{"id":"1","name":"Ada","username":"ada","description":"math"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const json::Value answer = data(call("POST", c.path, &caller, json::parse(c.body)));
    if (c.data != nullptr) {
      EXPECT_EQ(json::dump(answer), c.data);
    }
  }
  const json::Value lookup = data(call("POST", "/get_tweets", &caller, json::parse(R"({"ids": ["101", "999"]})")));
  EXPECT_EQ(lookup.at("data").as_array().size(), 1u);
  EXPECT_EQ(lookup.at("errors").as_array().size(), 1u);
  const json::Value thread_answer = data(call("POST", "/get_thread", &caller, json::parse(R"({"id": "103"})")));
  json::Array thread;
  for (const auto& post : thread_answer.at("data").as_array()) thread.push_back(post.at("id"));
  EXPECT_EQ(json::dump(thread), R"(["100","101","103","105"])");
  const auto refused = call("POST", "/get-users", &caller, json::parse(R"({"id": "1", "username": "ada"})"));
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find("Only one of the four id(s) / username(s) fields must be provided."), std::string::npos);
}

TEST_F(TwitterPluginTest, AnExpiredTokenIsRenewedOnceUnderConcurrentCalls) {
  constexpr int kCalls = 6;
  const Caller caller = new_caller("concurrent");
  (void)link(caller, "2");
  const auto record = *stored(caller, "bob");
  json::Object token = json::parse(*record.auth_string).as_object();
  token["expires_at"] = "2000-01-01T00:00:00Z";
  (void)server_->services().integrations().update_integration_auth(record, json::dump_python(token),
                                                                    record.auth_scopes);
  const std::size_t refreshes = x_->refreshes();
  const std::size_t refused = x_->refused_refreshes();  // the fake counts those of every case before
  const std::size_t requests_before = x_->server().request_count();
  x_->hold_refreshes(true);
  std::vector<int> statuses(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      statuses[i] = call("POST", "/get-users", &caller, json::parse(R"({"username": "ada"})")).status;
    });
  }
  // One call is renewing at X; the rest find the renewal under way.
  const bool renewing = x_->server().wait_for_requests(requests_before + 1);
  x_->hold_refreshes(false);
  for (auto& c : calls) c.join();
  EXPECT_TRUE(renewing);
  for (const int status : statuses) EXPECT_EQ(status, 200);
  EXPECT_EQ(x_->refreshes(), refreshes + 1);
  EXPECT_EQ(x_->refused_refreshes(), refused);
  const json::Value renewed = json::parse(*stored(caller, "bob")->auth_string);
  EXPECT_NE(renewed.at("access_token"), token.at("access_token"));
}

// X refusing a revocation, whatever its status, does not keep the record:
// both revocations are still sent, in order, and the integration is gone.
TEST_F(TwitterPluginTest, RemovalGoesOnWhateverXAnswersItsRevocations) {
  int round = 0;
  for (const int status : {400, 401, 502, 503}) {
    SCOPED_TRACE(status);
    const Caller caller = new_caller("remover-" + std::to_string(++round));
    (void)link(caller);
    const json::Value token = json::parse(*stored(caller, "ada")->auth_string);
    const std::size_t seen = x_->server().requests().size();
    x_->set_revoke_status(status);
    const json::Value answer = data(call("DELETE", "/integrations/ada", &caller));
    x_->set_revoke_status(200);
    EXPECT_EQ(json::dump(answer), R"({"success":true})");
    EXPECT_FALSE(stored(caller, "ada"));
    EXPECT_EQ(revocations_since(seen),
              (std::vector<std::pair<std::string, std::string>>{
                  {"access_token", std::string(token.at("access_token").as_string())},
                  {"refresh_token", std::string(token.at("refresh_token").as_string())}}));
  }
}

// Removal revokes what the record holds, skips a token it lacks (nothing is
// sent for it), and deletes the record; the account can then be linked again
// and used. A record that held a token X had already spent or never gave
// was otherwise kept for good: every call told the user to link the account
// again, and every new link was refused as a duplicate.
TEST_F(TwitterPluginTest, RemovalEndsALinkWhateverTokensItsRecordHoldsAndTheAccountLinksAgain) {
  struct Case {
    const char* name;
    // The stored credential, from the one linking gave.
    std::function<std::string(json::Object)> credential;
    // What a call on it answers first (0: no call).
    int call_status;
    std::vector<std::string> revoked_hints;
  };
  const auto without = [](const char* member, const char* expires_at) {
    return [member, expires_at](json::Object token) {
      token.stable_erase(member);
      token["expires_at"] = expires_at;
      return json::dump_python(token);
    };
  };
  const Case cases[] = {
      // A renewal answered without an access token: stored, due at once.
      {"access token missing", without("access_token", "2000-01-01T00:00:00Z"), 0, {"refresh_token"}},
      {"refresh token missing", without("refresh_token", "2099-01-01T00:00:00Z"), 0, {"access_token"}},
      // The user revoked the app at X: every renewal is refused.
      {"refresh token refused by X",
       [](json::Object token) {
         token.stable_erase("access_token");
         token["refresh_token"] = "x-refresh-revoked-at-x";
         token["expires_at"] = "2000-01-01T00:00:00Z";
         return json::dump_python(token);
       },
       401, {"refresh_token"}},
      {"credential that is not JSON", [](json::Object) { return std::string("not json"); }, 0, {}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Caller caller = new_caller("holding-" + std::to_string(++round));
    (void)link(caller);
    const std::string credential = c.credential(json::parse(*stored(caller, "ada")->auth_string).as_object());
    store_credential(caller, "ada", credential);
    if (c.call_status != 0) {
      EXPECT_EQ(call("POST", "/get-users", &caller, json::parse(R"({"username": "ada"})")).status, c.call_status);
    }
    const std::size_t seen = x_->server().requests().size();
    EXPECT_EQ(json::dump(data(call("DELETE", "/integrations/ada", &caller))), R"({"success":true})");
    EXPECT_FALSE(stored(caller, "ada"));
    std::vector<std::pair<std::string, std::string>> expected;
    for (const auto& hint : c.revoked_hints) {
      expected.emplace_back(hint, std::string(json::parse(credential).at(hint).as_string()));
    }
    EXPECT_EQ(revocations_since(seen), expected);

    EXPECT_EQ(link(caller).first, std::string(kCallbackUrl) + "?user_identifier=ada");
    EXPECT_EQ(call("POST", "/get-users", &caller, json::parse(R"({"username": "ada"})")).status, 200);
  }
}

// X carries a renewal out as the grant arrives, and may answer it late. A
// removal that lands meanwhile revokes the pair it read and deletes the
// record; the pair X minted for the renewal is revoked too, whichever ends
// first: the renewal finding its record gone revokes what it was given (its
// caller is told the integration was removed), and a removal whose record a
// renewal replaced while it revoked revokes the new pair before it deletes.
// Renewals that replace the record each time the removal tries leave it, its
// newest pair live, and the caller is told to try again: no pair is ever
// deleted live.
TEST_F(TwitterPluginTest, ARemovalThatRacesARenewalLeavesNoPairLiveAtX) {
  const auto is_token_call = [](const fakes::RecordedRequest& request) { return request.path == "/2/oauth2/token"; };
  const auto is_revocation = [](const fakes::RecordedRequest& request) { return request.path == "/2/oauth2/revoke"; };
  const auto count = [](const auto& which) {
    const auto requests = x_->server().requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), which));
  };
  const auto look_up = [](const Caller& caller) {
    return call("POST", "/get-users", &caller, json::parse(R"({"username": "ada"})"));
  };
  const auto remove = [](const Caller& caller) { return call("DELETE", "/integrations/ada", &caller); };
  // Renews the due pair while X holds the removal's revocation, as a call
  // would, but with no call to X after it: X's answer to the removal then
  // waits for nothing but the renewal's own token call and store, whatever
  // the pace of the machine, well within the time the removal gives it.
  const auto renew = [&](const Caller& caller) {
    auto& services = server_->services();
    const common::oauth::SingleFlightRefresh refresher(services.cache(), services.integrations(),
                                                       {.executor = services.shared_executor()});
    const auto due = stored(caller, "ada");
    ASSERT_TRUE(due);
    const std::string renewed =
        credentials::integration_access_token(*due, *services.shared_http_client(), {"x-client", "x-secret"}, refresher);
    EXPECT_EQ(renewed, x_->last_issued().first);
  };
  struct Case {
    const char* name;
    std::function<void(const Caller&)> race;
    // Pairs X minted for renewals during the race.
    std::size_t renewals;
  };
  const Case cases[] = {
      {"the renewal's answer comes after the removal",
       [&](const Caller& caller) {
         const std::size_t refreshes = x_->refreshes();
         x_->hold_refreshes(true);
         http::Response renewal;
         std::thread renewing([&] { renewal = look_up(caller); });
         EXPECT_TRUE(vesk::testing::comes_true([&] { return x_->refreshes() == refreshes + 1; }));
         EXPECT_EQ(json::dump(data(remove(caller))), R"({"success":true})");
         x_->hold_refreshes(false);
         renewing.join();
         EXPECT_EQ(renewal.status, 404) << renewal.body;
         EXPECT_EQ(renewal.json().at("detail"), "The integration was removed while its token was being refreshed");
       },
       1},
      {"the renewal is stored while the removal revokes",
       [&](const Caller& caller) {
         const std::size_t revocations = count(is_revocation);
         x_->hold_revocations(true);
         http::Response removal;
         std::thread removing([&] { removal = remove(caller); });
         EXPECT_TRUE(x_->server().wait_for_requests(is_revocation, revocations + 1));
         renew(caller);
         x_->hold_revocations(false);
         removing.join();
         EXPECT_EQ(json::dump(data(removal)), R"({"success":true})");
       },
       1},
      // Each pair is due at once, so each call renews it while the removal
      // revokes the one before; the record outlives every try.
      {"a renewal is stored each time the removal revokes",
       [&](const Caller& caller) {
         const std::size_t revocations = count(is_revocation);
         x_->set_refresh_lifetime(0);
         x_->hold_revocations(true);
         http::Response removal;
         std::thread removing([&] { removal = remove(caller); });
         for (std::size_t pair = 0; pair < 3; ++pair) {
           EXPECT_TRUE(x_->server().wait_for_requests(is_revocation, revocations + 2 * pair + 1));
           renew(caller);
           x_->let_revocations_through(2);
         }
         removing.join();
         x_->hold_revocations(false);
         x_->set_refresh_lifetime(7200);
         EXPECT_EQ(json::dump(data(removal)),
                   json::dump(json::Object{
                       {"success", false},
                       {"error", "A renewal of the X credential replaced it while the integration was being removed, "
                                 "each time it was tried; the integration is kept, try removing it again"}}));
         const auto kept = stored(caller, "ada");
         ASSERT_TRUE(kept);
         const auto [access, refresh] = x_->last_issued();
         EXPECT_EQ(json::parse(*kept->auth_string).at("access_token").as_string(), access);
         EXPECT_TRUE(x_->is_live_access_token(access));
         EXPECT_EQ(json::dump(data(remove(caller))), R"({"success":true})");
       },
       3},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Caller caller = new_caller("racer-" + std::to_string(++round));
    (void)link(caller);
    json::Object token = json::parse(*stored(caller, "ada")->auth_string).as_object();
    token["expires_at"] = "2000-01-01T00:00:00Z";
    store_credential(caller, "ada", json::dump_python(token));
    const std::size_t seen = x_->server().requests().size();
    const std::size_t token_calls = count(is_token_call);

    c.race(caller);

    EXPECT_EQ(count(is_token_call), token_calls + c.renewals);
    // The pairs minted in the race are the last ones X issued, one after another.
    std::vector<std::pair<std::string, std::string>> expected{
        {"access_token", std::string(token.at("access_token").as_string())},
        {"refresh_token", std::string(token.at("refresh_token").as_string())}};
    const std::size_t last = std::stoul(x_->last_issued().first.substr(std::string("x-access-").size()));
    for (std::size_t pair = last + 1 - c.renewals; pair <= last; ++pair) {
      expected.emplace_back("access_token", "x-access-" + std::to_string(pair));
      expected.emplace_back("refresh_token", "x-refresh-" + std::to_string(pair));
    }
    EXPECT_TRUE(vesk::testing::comes_true([&] { return revocations_since(seen).size() >= expected.size(); }));
    EXPECT_EQ(revocations_since(seen), expected);
    EXPECT_FALSE(x_->is_live_access_token(x_->last_issued().first));
    EXPECT_FALSE(stored(caller, "ada"));
  }
}

// Once X has been asked to revoke the access token, the refresh token's
// revocation and the record's removal follow whatever became of the caller:
// a caller who leaves between them leaves neither a live refresh token at X
// nor a record of a dead grant here.
TEST_F(TwitterPluginTest, ACallerWhoLeavesMidRemovalLeavesBothTokensRevokedAndTheRecordGone) {
  const Caller caller = new_caller("leaver");
  (void)link(caller);
  const json::Value token = json::parse(*stored(caller, "ada")->auth_string);
  auto* plugin = const_cast<TwitterApiPlugin*>(
      dynamic_cast<const TwitterApiPlugin*>(server_->connector().find_plugin("twitter")));
  ASSERT_NE(plugin, nullptr);
  handler::ExposedDefaultHeaders headers;
  headers.x_api_key = caller.api_key;
  headers.authorization = "Bearer " + caller.token;
  const std::size_t revoked_before = x_->revoked().size();
  const std::size_t requests = x_->server().request_count();
  x_->hold_revocations(true);
  {
    fakes::RequesterWhoHangsUp leaver([&] { (void)plugin->handle_remove_integration("ada", headers); });
    ASSERT_TRUE(x_->server().wait_for_requests(requests + 1));  // the access token's revocation is at X
    leaver.hang_up();
    x_->hold_revocations(false);
  }
  const auto revoked = x_->revoked();
  ASSERT_EQ(revoked.size(), revoked_before + 2);
  EXPECT_EQ(revoked[revoked_before], token.at("access_token").as_string());
  EXPECT_EQ(revoked[revoked_before + 1], token.at("refresh_token").as_string());
  EXPECT_FALSE(stored(caller, "ada"));
}

TEST_F(TwitterPluginTest, XFailuresReachTheCallerWithTheStatusTheyDeserve) {
  const Caller caller = new_caller("failures");
  (void)link(caller);
  const auto problem = [](int status, const char* title) {
    return fakes::Reply::json(json::Object{{"title", title}, {"detail", title}, {"type", "about:blank"},
                                           {"status", status}},
                              status);
  };
  struct Case {
    const char* name;
    std::optional<fakes::Reply> reply;
    const char* body;
    int status;
    const char* detail_start;
    const char* retry_after;
  };
  const Case cases[] = {
      {"field X does not know", std::nullopt, R"({"query": "a", "tweet_fields": ["bogus"]})", 400,
       "Twitter API error for search recent tweets: 400 One or more parameters to your request was invalid. The "
       "`tweet.fields` query parameter value [bogus] is not one of [",
       nullptr},
      {"token X refuses", problem(401, "Unauthorized"), R"({"query": "a"})", 401,
       "Twitter API error for search recent tweets: 401 Unauthorized", nullptr},
      {"rate limited", problem(429, "Too Many Requests").with_header("Retry-After", "17"), R"({"query": "a"})", 429,
       "Twitter API error for search recent tweets: 429 Too Many Requests", "17"},
      {"X is down", problem(503, "Service Unavailable"), R"({"query": "a"})", 502,
       "Twitter API error for search recent tweets: 503 Service Unavailable", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) x_->answer_next_api_call(*c.reply);
    const auto answer = call("POST", "/tweet_search", &caller, json::parse(c.body));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(std::string(answer.json().at("detail").as_string()).rfind(c.detail_start, 0), 0u) << answer.body;
    EXPECT_EQ(answer.header("Retry-After"),
              c.retry_after ? std::optional<std::string>(c.retry_after) : std::nullopt);
  }

  // A renewal X refuses: the caller is told to link again, never shown X's body.
  const auto record = *stored(caller, "ada");
  json::Object token = json::parse(*record.auth_string).as_object();
  token["expires_at"] = "2000-01-01T00:00:00Z";
  token["refresh_token"] = "x-refresh-spent";
  (void)server_->services().integrations().update_integration_auth(record, json::dump_python(token),
                                                                    record.auth_scopes);
  const auto renewal = call("POST", "/tweet_search", &caller, json::parse(R"({"query": "a"})"));
  EXPECT_EQ(renewal.status, 401);
  EXPECT_EQ(renewal.json().at("detail"),
            "Failed to exchange code for token: X refused it with status 400 (invalid_request); remove the X "
            "integration, then link the account again");
}

TEST_F(TwitterPluginTest, RefusalsWithoutAnIntegrationOrAClient) {
  const Caller caller = new_caller("nobody");
  const auto missing = call("POST", "/get-users", &caller, json::parse(R"({"username": "ada"})"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json().at("detail"),
            "Integration does not exist: No account is linked to twitter. Please integrate first.");
  const auto master = call("POST", "/get-users", nullptr, json::parse(R"({"username": "ada"})"), kMasterKey);
  EXPECT_EQ(master.status, 401);
  EXPECT_EQ(master.json().at("detail"), "Not a valid client (are you using a master key?)");
  EXPECT_EQ(call("POST", "/tweet_search", nullptr, json::parse(R"({"query": "a"})")).status, 401);
  const Caller bad_token{caller.api_key, "not-a-token", caller.client_id, caller.user_id};
  EXPECT_EQ(call("POST", "/get_thread", &bad_token, json::parse(R"({"id": "100"})")).status, 401);
  EXPECT_EQ(call("POST", "/get_tweets", &caller, json::parse(R"({"ids": "100"})")).status, 422);
  const auto custom = call("POST", "/integrations", &caller,
                           json::Object{{"auth_type", "custom"}, {"configuration", json::Object{}}});
  EXPECT_EQ(custom.status, 501);
}

// A revocation X never answers leaves the grant's fate unknown: the removal
// fails, naming the token, and the record stays so it can be tried again
// (when the refresh token's revocation hangs, the access token is already
// revoked; when the access token's hangs, the second is never sent). The
// next try ends the link.
TEST_F(TwitterPluginTest, RemovalKeepsTheRecordWhenXNeverAnswersARevocation) {
  for (const std::string hung : {"refresh_token", "access_token"}) {
    SCOPED_TRACE(hung);
    const Caller caller = new_caller("unanswered-" + hung);
    (void)link(caller);
    const json::Value token = json::parse(*stored(caller, "ada")->auth_string);
    const std::size_t seen = x_->server().requests().size();
    x_->hang_next_revocation(hung);
    http::Request removal;
    removal.method = "DELETE";
    removal.url = std::string(kApiUrl) + "/connectors/twitter/integrations/ada";
    removal.headers.add("X-Api-Key", caller.api_key);
    removal.headers.add("Authorization", "Bearer " + caller.token);
    removal.timeout = vesk::testing::kHangGuard;  // past the revocations' own limits, whatever the machine's pace
    const auto answer = browser_->perform(removal);
    x_->end_hung_revocation();
    EXPECT_EQ(json::dump(data(answer)),
              json::dump(json::Object{{"success", false},
                                      {"error", "X did not answer the revocation of the " + hung +
                                                    " in time; the integration is kept, try removing it again"}}));
    EXPECT_TRUE(stored(caller, "ada"));
    const auto access = std::string(token.at("access_token").as_string());
    const auto refresh = std::string(token.at("refresh_token").as_string());
    std::vector<std::pair<std::string, std::string>> expected_sent{{"access_token", access}};
    if (hung == "refresh_token") expected_sent.emplace_back("refresh_token", refresh);
    EXPECT_EQ(revocations_since(seen), expected_sent);

    EXPECT_EQ(json::dump(data(browser_->perform(removal))), R"({"success":true})");
    EXPECT_FALSE(stored(caller, "ada"));
    const auto revoked = x_->revoked();
    EXPECT_NE(std::find(revoked.begin(), revoked.end(), refresh), revoked.end());
  }
}

// A removal whose refresh-token revocation X never answered keeps the record,
// whose access token X did revoke: the record is left due for renewal, so its
// next call renews with the refresh token instead of presenting the dead
// access token until its stored expiry. Where X had ended the refresh token
// too (its answer lost on the way), that renewal is refused, and the user is
// told to remove the integration: a new link of the account is refused while
// the record stands. The next removal ends the link either way.
TEST_F(TwitterPluginTest, AKeptRecordWhoseAccessTokenWasRevokedRenewsOnItsNextCall) {
  const auto is_refresh_token_revocation = [](const fakes::RecordedRequest& request) {
    return request.path == "/2/oauth2/revoke" &&
           fakes::pair_value(request.form(), "token_type_hint") == std::optional<std::string>("refresh_token");
  };
  struct Case {
    const char* name;
    bool refresh_token_ended;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"refresh token live", false, 200, nullptr},
      {"refresh token ended", true, 401,
       "Failed to exchange code for token: X refused it with status 400 (invalid_request); remove the X "
       "integration, then link the account again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Caller caller = new_caller(std::string("kept-") + (c.refresh_token_ended ? "ended" : "live"));
    (void)link(caller);
    const json::Value token = json::parse(*stored(caller, "ada")->auth_string);
    const std::string access(token.at("access_token").as_string());
    const std::string refresh(token.at("refresh_token").as_string());
    // The revocation's answer is cut after its head, before X acts on it.
    x_->server().answer_next(is_refresh_token_revocation,
                             fakes::Reply::cut_short(fakes::Reply::json(json::Object{{"revoked", true}})));
    EXPECT_EQ(json::dump(data(call("DELETE", "/integrations/ada", &caller))),
              json::dump(json::Object{{"success", false},
                                      {"error", "X could not be reached to revoke the refresh_token; the integration "
                                                "is kept, try removing it again"}}));
    ASSERT_TRUE(stored(caller, "ada"));
    EXPECT_FALSE(x_->is_live_access_token(access));
    if (c.refresh_token_ended) {
      const auto ended = browser_->perform(common::oauth::token_request(
          std::string(TWITTER_REVOKE_TOKEN_URL), {{"token", refresh}, {"token_type_hint", "refresh_token"}},
          "x-client", "x-secret"));
      ASSERT_EQ(ended.status, 200) << ended.body;
    }
    const std::size_t refreshes = x_->refreshes();
    const std::size_t refused = x_->refused_refreshes();

    const auto answer = call("POST", "/get-users", &caller, json::parse(R"({"username": "bob"})"));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(x_->refreshes(), refreshes + (c.refresh_token_ended ? 0 : 1));
    EXPECT_EQ(x_->refused_refreshes(), refused + (c.refresh_token_ended ? 1 : 0));
    const json::Value now_held = json::parse(*stored(caller, "ada")->auth_string);
    if (c.error != nullptr) {
      EXPECT_EQ(std::string(answer.json().at("detail").as_string()), c.error);
      EXPECT_EQ(now_held.at("refresh_token"), token.at("refresh_token"));
    } else {
      EXPECT_TRUE(x_->is_live_access_token(std::string(now_held.at("access_token").as_string())));
    }

    EXPECT_EQ(json::dump(data(call("DELETE", "/integrations/ada", &caller))), R"({"success":true})");
    EXPECT_FALSE(stored(caller, "ada"));
  }
}

// An X record stored under another encryption key (the wrong key restored):
// a call on it is told why, its removal ends it without a word to X (nothing
// in it can be read to revoke), and linking the account again replaces it.
TEST_F(TwitterPluginTest, ARecordStoredUnderAnotherKeyIsNamedRemovedAndReplaced) {
  const Caller caller = new_caller("rekeyed");
  const auto store_under_another_key = [&] {
    const auto database = host::store::Database::from_settings(
        host::ConfigService({{"VESK_DATA_DIR", server_->services().config().get_string("VESK_DATA_DIR")}}, false));
    const host::crypto::EncryptionManager other_key(host::crypto::random_bytes(32));
    const host::store::SqlIntegrationService store(*database, other_key);
    host::store::ThirdPartyIntegrationAuth record;
    record.client_id = caller.client_id;
    record.user_id = caller.user_id;
    record.connector = "twitter";
    record.user_identifier = "ada";
    record.auth_string = R"({"access_token": "x-access-old", "refresh_token": "x-refresh-old", "expires_at": "2099-01-01T00:00:00Z"})";
    (void)store.create_integration(record);
  };
  const auto names_the_cause = [](const std::string& text) {
    return text.find("VESK_ENCRYPTION_KEY") != std::string::npos;
  };

  store_under_another_key();
  const auto used = call("POST", "/tweet_search", &caller, json::parse(R"({"query": "a"})"));
  EXPECT_EQ(used.status, 500) << used.body;
  const std::string detail(used.json().at("detail").as_string());
  EXPECT_TRUE(names_the_cause(detail)) << detail;
  EXPECT_NE(detail.find("link the account again"), std::string::npos) << detail;

  const std::size_t revocations = x_->revoked().size();
  const json::Value removed = data(call("DELETE", "/integrations/ada", &caller));
  EXPECT_EQ(removed.at("success"), true);
  EXPECT_TRUE(names_the_cause(std::string(removed.at("message").as_string()))) << json::dump(removed);
  EXPECT_FALSE(stored(caller, "ada"));
  EXPECT_EQ(x_->revoked().size(), revocations);

  store_under_another_key();
  EXPECT_EQ(link(caller).first, std::string(kCallbackUrl) + "?user_identifier=ada");
  const auto relinked = stored(caller, "ada");
  ASSERT_TRUE(relinked);
  EXPECT_TRUE(x_->is_live_access_token(
      std::string(json::parse(*relinked->auth_string).at("access_token").as_string())));
}

}  // namespace
}  // namespace vesk::twitter
