#pragma once
// The plugin "github" served by the real server on a loopback port, with the
// fake GitHub (API and OAuth App flow) behind github.com and api.github.com,
// and a browser-like client that follows the OAuth redirects. One server per
// test executable.

#include "fakes/fake_github.hpp"
#include "fakes/fake_github_oauth.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/test_http_client.hpp"
#include "github/plugin.hpp"
#include "host/config_service.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/client.hpp"
#include "server/host_services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace vesk::github::testing {

inline constexpr const char* kApiUrl = "https://connectors.example.test";
inline constexpr const char* kMasterKey = "gh-master-key";
inline constexpr const char* kServerToken = "gho_server";
inline constexpr const char* kCallbackUrl = "https://app.example.test/linked";

struct TestCaller {
  std::string api_key;
  std::string token;
  std::string client_id;
  std::string user_id;
};

class GithubServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
    api_ = std::make_unique<fakes::FakeGithub>();
    oauth_ = std::make_unique<fakes::FakeGithubOAuth>(*api_);
    api_->add_token(kServerToken, "vesk-bot");
    server_ = std::make_unique<fakes::LoopbackConnectorServer>(
        "github",
        std::map<std::string, std::string>{{"VESK_UPSTREAM_REMAP", oauth_->remap()},
                                           {"VESK_API_URL", kApiUrl},
                                           {"GITHUB_API_KEY", kServerToken},
                                           {"GITHUB_CLIENT_ID", std::string(fakes::FakeGithub::kClientId)},
                                           {"GITHUB_CLIENT_SECRET", std::string(fakes::FakeGithub::kClientSecret)}},
        [](server::PluginList& plugins) { add_github_plugin(plugins); });
    browser_ = vesk::fakes::test_http_client(host::ConfigService(
        {{"VESK_UPSTREAM_REMAP",
          oauth_->remap() + ",connectors.example.test=http://127.0.0.1:" + std::to_string(server_->port())}},
        false));
  }
  static void TearDownTestSuite() {
    browser_.reset();
    server_.reset();
    oauth_.reset();
    api_.reset();
  }

  static TestCaller new_caller(const std::string& name, bool can_get_integrations = false) {
    auto& services = server_->services();
    const auto created = services.create_client_service().create_client(name, can_get_integrations);
    const auto user = services.create_user_service().create_user(created.api_key, name + "-user");
    return {created.api_key, services.create_token_service().create_token(user).token, created.client.id, user.id};
  }

  static TestCaller master() { return {kMasterKey, "", "", ""}; }

  static http::Response call(const std::string& method, const std::string& path, const TestCaller& caller,
                             std::optional<json::Value> body = std::nullopt,
                             const std::optional<std::string>& integration = std::nullopt) {
    http::Request request;
    request.method = method;
    request.url = std::string(kApiUrl) + "/connectors/github" + path;
    if (!caller.api_key.empty()) request.headers.add("X-Api-Key", caller.api_key);
    if (!caller.token.empty()) request.headers.add("Authorization", "Bearer " + caller.token);
    if (integration) request.headers.add("x-vesk-integration", *integration);
    if (body) request.body = http::JsonBody{std::move(*body)};
    return browser_->perform(request);
  }

  static json::Value data(const http::Response& response) {
    EXPECT_EQ(response.status, 200) << response.body;
    return response.status == 200 ? response.json().at("data") : json::Value(nullptr);
  }

  // Links GitHub account `login` for `caller`; answers where the browser
  // lands and the authorization URL it started from.
  static std::pair<std::string, std::string> link(const TestCaller& caller, const std::string& login) {
    oauth_->set_account(login);
    const auto started =
        call("POST", "/integrations", caller, json::Object{{"auth_type", "oauth2"}, {"callback_url", kCallbackUrl}});
    const std::string url(data(started).at("url").as_string());
    const auto at_github = browser_->perform(http::Request{.url = url});
    EXPECT_EQ(at_github.status, 302) << at_github.body;
    const auto back = browser_->perform(http::Request{.url = at_github.header("Location").value_or("")});
    return {back.header("Location").value_or(""), url};
  }

  static std::optional<host::store::ThirdPartyIntegrationAuth> stored(const TestCaller& caller,
                                                                      const std::string& login) {
    return server_->services().integrations().get_integration(caller.client_id, caller.user_id, "github", login);
  }

  static inline std::unique_ptr<fakes::FakeGithub> api_;
  static inline std::unique_ptr<fakes::FakeGithubOAuth> oauth_;
  static inline std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  static inline std::shared_ptr<http::Client> browser_;
};

}  // namespace vesk::github::testing
