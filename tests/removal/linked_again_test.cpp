// Every removal and unlink that waits on an outside service, end to end: the
// real server with the GitHub, Google Drive, HR and X plugins, each service
// played by its fake, which holds that call while the account is removed
// (by a second removal, as a client that retries) and linked again. What the
// held call then deletes is the record it read, never the new link: that
// stays stored, its tokens live at the service, and a removal whose record is
// gone is told the integration does not exist.

#include "fakes/fake_github.hpp"
#include "fakes/fake_github_oauth.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/fake_ruvika.hpp"
#include "fakes/fake_x.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/test_http_client.hpp"
#include "github/plugin.hpp"
#include "google/linked_account.hpp"
#include "google_drive/plugin.hpp"
#include "host/config_service.hpp"
#include "host/crypto/random.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/client.hpp"
#include "ruvika/plugin.hpp"
#include "server/host_services.hpp"
#include "twitter/plugin.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

constexpr const char* kApiUrl = "https://connectors.example.test";
constexpr const char* kMasterKey = "removal-master-key";
constexpr const char* kCallbackUrl = "https://app.example.test/linked";

struct Caller {
  std::string api_key;
  std::string token;
  std::string client_id;
  std::string user_id;
};

class LinkedAgainTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
    github_ = std::make_unique<fakes::FakeGithub>();
    github_oauth_ = std::make_unique<fakes::FakeGithubOAuth>(*github_);
    google_ = std::make_unique<fakes::FakeGoogle>();
    ruvika_ = std::make_unique<fakes::FakeRuvika>("hr-client", "hr-secret");
    x_ = std::make_unique<fakes::FakeX>("x-client", "x-secret");
    x_->add_user(json::Object{{"id", "1"}, {"name", "Ada"}, {"username", "ada"}});
    x_->set_account("1");
    ruvika_->set_account("acme", json::parse(R"({"id": "u-1", "email": "bo@example.com", "username": "bo",
        "roles": []})").as_object());
    const std::string remap = github_oauth_->remap() + "," + google_->remap() + ",api.ruvika.com=" +
                              ruvika_->base_url() + ",auth.ruvika.com=" + ruvika_->base_url() + "," + x_->remap();
    server_ = std::make_unique<fakes::LoopbackConnectorServer>(
        "linked-again",
        std::map<std::string, std::string>{{"VESK_UPSTREAM_REMAP", remap},
                                           {"VESK_API_URL", kApiUrl},
                                           {"GITHUB_API_KEY", "gho_server"},
                                           {"GITHUB_CLIENT_ID", std::string(fakes::FakeGithub::kClientId)},
                                           {"GITHUB_CLIENT_SECRET", std::string(fakes::FakeGithub::kClientSecret)},
                                           {"GOOGLE_CLIENT_ID", google_->client_id()},
                                           {"GOOGLE_CLIENT_SECRET", google_->client_secret()},
                                           {"RUVIKA_CLIENT_ID", "hr-client"},
                                           {"RUVIKA_CLIENT_SECRET", "hr-secret"},
                                           {"TWITTER_CLIENT_ID", "x-client"},
                                           {"TWITTER_CLIENT_SECRET", "x-secret"}},
        [](server::PluginList& plugins) {
          github::add_github_plugin(plugins);
          google_drive::add_google_drive_plugin(plugins);
          ruvika::add_ruvika_plugin(plugins);
          twitter::add_twitter_plugin(plugins);
        });
    browser_ = fakes::test_http_client(host::ConfigService(
        {{"VESK_UPSTREAM_REMAP", remap + ",connectors.example.test=http://127.0.0.1:" + std::to_string(server_->port())}},
        false));
  }
  static void TearDownTestSuite() {
    browser_.reset();
    server_.reset();
    x_.reset();
    ruvika_.reset();
    google_.reset();
    github_oauth_.reset();
    github_.reset();
  }

  static Caller new_caller(const std::string& name) {
    auto& services = server_->services();
    const auto created = services.create_client_service().create_client(name, false);
    const auto user = services.create_user_service().create_user(created.api_key, name + "-user");
    return {created.api_key, services.create_token_service().create_token(user).token, created.client.id, user.id};
  }

  static http::Response call(const std::string& method, const std::string& plugin, const std::string& path,
                             const Caller& caller, std::optional<json::Value> body = std::nullopt) {
    http::Request request;
    request.method = method;
    request.url = std::string(kApiUrl) + "/connectors/" + plugin + path;
    request.headers.add("X-Api-Key", caller.api_key);
    request.headers.add("Authorization", "Bearer " + caller.token);
    if (body) request.body = http::JsonBody{std::move(*body)};
    request.timeout = testing::kHangGuard;
    return browser_->perform(request);
  }

  // Links the account the service's fake stands for next, as a browser does.
  static void link_through_browser(const std::string& plugin, const Caller& caller) {
    const auto started = call("POST", plugin, "/integrations", caller,
                              json::Object{{"auth_type", "oauth2"}, {"callback_url", kCallbackUrl}});
    ASSERT_EQ(started.status, 200) << started.body;
    const auto at_service = browser_->perform(http::Request{.url = std::string(started.json().at("data").at("url").as_string())});
    ASSERT_EQ(at_service.status, 302) << at_service.body;
    const auto back = browser_->perform(http::Request{.url = at_service.header("Location").value_or("")});
    const std::string landing = back.header("Location").value_or("");
    EXPECT_EQ(landing.find("error="), std::string::npos) << landing;
  }

  static std::optional<host::store::ThirdPartyIntegrationAuth> stored(const Caller& caller, const std::string& plugin,
                                                                      const std::string& account) {
    return server_->services().integrations().get_fresh_integration(caller.client_id, caller.user_id, plugin,
                                                                    account);
  }

  static std::string member(const host::store::ThirdPartyIntegrationAuth& record, const char* name) {
    return std::string(json::parse(record.auth_string.value_or("null")).at(name).as_string());
  }

  static inline std::unique_ptr<fakes::FakeGithub> github_;
  static inline std::unique_ptr<fakes::FakeGithubOAuth> github_oauth_;
  static inline std::unique_ptr<fakes::FakeGoogle> google_;
  static inline std::unique_ptr<fakes::FakeRuvika> ruvika_;
  static inline std::unique_ptr<fakes::FakeX> x_;
  static inline std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  static inline std::shared_ptr<http::Client> browser_;
};

std::string does_not_exist(const std::string& account, const std::string& plugin) {
  return json::dump(json::Object{
      {"success", false},
      {"error", "Integration does not exist: No " + account + " account found on " + plugin + ". Please integrate first."}});
}

TEST_F(LinkedAgainTest, ACallHeldAtTheServiceLeavesTheAccountLinkedAgainMeanwhile) {
  const auto removal = [](const char* plugin, const char* account) {
    return [plugin, account](const Caller& caller) { return call("DELETE", plugin, std::string("/integrations/") + account, caller); };
  };
  struct Case {
    const char* plugin;
    const char* account;
    // Links the account (again), as its OAuth callback leaves it.
    std::function<void(const Caller&)> link;
    // The held call's service, and which of its requests is held.
    fakes::FakeServer& service;
    fakes::RequestFilter outside_call;
    std::function<http::Response(const Caller&)> held_call;
    // What the held call answers once the service answers it.
    int status;
    std::string answer;
    // Whether the service holds the new link's credential live.
    std::function<bool(const host::store::ThirdPartyIntegrationAuth&)> live;
  };
  const Case cases[] = {
      {"github", "octo",
       [](const Caller& caller) {
         const std::string token = "gho_" + host::crypto::random_token(8);
         github_->add_token(token, "octo");
         host::store::ThirdPartyIntegrationAuth record;
         record.client_id = caller.client_id;
         record.user_id = caller.user_id;
         record.connector = "github";
         record.user_identifier = "octo";
         record.auth_string = token;
         (void)server_->services().integrations().create_integration(record);
       },
       github_->server(), [](const fakes::RecordedRequest& r) { return r.method == "DELETE" && r.path.ends_with("/grant"); },
       removal("github", "octo"), 200, does_not_exist("octo", "github"),
       [](const auto& record) { return !github_->is_revoked(record.auth_string.value_or("")); }},
      {"google_drive", "ada@example.com",
       [](const Caller& caller) {
         google::testing::link_google_account(server_->services(), *google_, caller.client_id, caller.user_id,
                                              "google_drive", "ada@example.com");
       },
       google_->server(), [](const fakes::RecordedRequest& r) { return r.path == "/revoke"; },
       removal("google_drive", "ada@example.com"), 200, does_not_exist("ada@example.com", "google_drive"),
       [](const auto& record) {
         return google_->is_active(member(record, "access_token")) && !google_->is_revoked(member(record, "refresh_token"));
       }},
      // The HR service refuses the renewal of an expired refresh token; the
      // account is removed and linked again while it answers.
      {"ruvika", "bo@example.com_acme", [](const Caller& caller) { link_through_browser("ruvika", caller); },
       ruvika_->server(), [](const fakes::RecordedRequest& r) { return r.path == "/oauth/token" && r.body.find("refresh_token") != std::string::npos; },
       [](const Caller& caller) {
         ruvika_->expire_access_tokens();
         ruvika_->expire_refresh_tokens();
         return call("POST", "ruvika", "/userinfo", caller);
       },
       404, "", [](const auto&) { return true; }},
      {"twitter", "ada", [](const Caller& caller) { link_through_browser("twitter", caller); }, x_->server(),
       [](const fakes::RecordedRequest& r) { return r.path == "/2/oauth2/revoke"; }, removal("twitter", "ada"), 200,
       does_not_exist("ada", "twitter"),
       [](const auto& record) { return x_->is_live_access_token(member(record, "access_token")); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    const Caller caller = new_caller("linked-again-" + std::to_string(++round));
    c.link(caller);
    ASSERT_TRUE(stored(caller, c.plugin, c.account));
    const auto requests = c.service.requests();
    const auto seen = static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), c.outside_call));
    c.service.hold(c.outside_call, 1);

    http::Response held;
    std::thread holding([&] { held = c.held_call(caller); });
    EXPECT_TRUE(c.service.wait_for_requests(c.outside_call, seen + 1));
    EXPECT_EQ(json::dump(call("DELETE", c.plugin, std::string("/integrations/") + c.account, caller).json().at("data")),
              R"({"success":true})");
    c.link(caller);
    const auto relinked = stored(caller, c.plugin, c.account);
    ASSERT_TRUE(relinked);
    c.service.release();
    holding.join();
    ruvika_->expire_refresh_tokens(false);

    EXPECT_EQ(held.status, c.status) << held.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(json::dump(held.json().at("data")), c.answer);
    }
    const auto left = stored(caller, c.plugin, c.account);
    EXPECT_TRUE(left) << "the account linked again was unlinked";
    if (!left) continue;
    EXPECT_EQ(left->id, relinked->id);
    EXPECT_EQ(left->auth_string, relinked->auth_string);
    EXPECT_TRUE(c.live(*left)) << "the new link's credential was revoked";
  }
}

}  // namespace
}  // namespace vesk
