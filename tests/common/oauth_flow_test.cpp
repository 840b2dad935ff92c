// The integration base end to end: the real server on a loopback port, the
// OAuth test plugin, and a fake authorization server. The test plays the
// browser: it follows the redirects itself and looks at every hop.

#include "fakes/fake_oauth_server.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/test_http_client.hpp"
#include "host/config_service.hpp"
#include "host/crypto/base64.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json.hpp"
#include "oauth_test_plugin.hpp"
#include "server/host_services.hpp"
#include "web/server_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::common::testing {
namespace {

constexpr const char* kApiUrl = "https://connectors.example.test";
constexpr const char* kCallbackUrl = "https://app.example.test/linked?from=e2e";

struct CallerKeys {
  std::string api_key;
  std::string token;
};

// One server per test executable, built on first use.
class OAuthFlow {
 public:
  static OAuthFlow& instance() {
    static OAuthFlow flow;
    return flow;
  }

  fakes::FakeOAuthServer& provider() { return provider_; }
  server::HostServices& services() { return server_->services(); }

  // A client of its own and a user of it, so tests never share accounts.
  CallerKeys new_caller(const std::string& name) {
    const auto created = services().create_client_service().create_client(name);
    const auto user = services().create_user_service().create_user(created.api_key, name + "-user");
    return {created.api_key, services().create_token_service().create_token(user).token};
  }

  // A request to one of the plugin's routes, as `caller` (none: no credentials).
  http::Response call(const std::string& method, const std::string& path, const CallerKeys* caller,
                      std::optional<json::Value> body = std::nullopt) {
    http::Request request;
    request.method = method;
    request.url = std::string(kApiUrl) + "/connectors/" + kOAuthTestPlugin + path;
    if (caller != nullptr) {
      request.headers.add("X-Api-Key", caller->api_key);
      request.headers.add("Authorization", "Bearer " + caller->token);
    }
    if (body) request.body = http::JsonBody{std::move(*body)};
    return browser_->perform(request);
  }

  // One hop of the browser: GET without following redirects.
  http::Response visit(const std::string& url) {
    http::Request request;
    request.url = url;
    return browser_->perform(request);
  }

 private:
  OAuthFlow() : provider_("test-client", "test-secret") {
    ::setenv("VESK_WHITELISTED_KEYS", "", 1);
    web::ServerSettings settings;
    settings.threads = 32;
    server_ = std::make_unique<fakes::LoopbackConnectorServer>(
        "oauth",
        std::map<std::string, std::string>{
            {"VESK_WORKER_CONCURRENCY", "4"},
            {"VESK_UPSTREAM_REMAP", provider_.remap_entry(kAuthHost)},
            {"VESK_API_URL", kApiUrl},
            {"OAUTHTEST_CLIENT_ID", "test-client"},
            {"OAUTHTEST_CLIENT_SECRET", "test-secret"},
        },
        add_oauth_test_plugin, settings);
    const int port = server_->port();
    // The browser reaches the provider and the server under their public names.
    browser_ = vesk::fakes::test_http_client(host::ConfigService(
        {{"VESK_UPSTREAM_REMAP", provider_.remap_entry(kAuthHost) + ",connectors.example.test=http://127.0.0.1:" +
                                     std::to_string(port)}},
        false));
  }

  fakes::FakeOAuthServer provider_;
  std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  std::shared_ptr<http::Client> browser_;
};

OAuthFlow& flow() { return OAuthFlow::instance(); }

json::Value data_of(const http::Response& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  const json::Value body = response.json();
  EXPECT_TRUE(body.at("meta").is_null());
  return body.at("data");
}

std::string location_of(const http::Response& response) { return response.header("Location").value_or(""); }

// Starts linking for `caller` and has the provider answer: the URL the
// provider sends the browser back to.
std::string provider_redirect(const CallerKeys& caller, const std::string& callback_url = kCallbackUrl) {
  const auto started = flow().call("POST", "/integrations", &caller, json::Object{{"callback_url", callback_url}});
  const std::string authorize_url(data_of(started).at("url").as_string());
  EXPECT_TRUE(authorize_url.starts_with("https://auth.example.test/authorize?")) << authorize_url;
  const auto at_provider = flow().visit(authorize_url);
  EXPECT_EQ(at_provider.status, 302);
  const std::string back = location_of(at_provider);
  EXPECT_TRUE(back.starts_with(std::string(kApiUrl) + "/connectors/oauthtest/success-authorize-callback?")) << back;
  return back;
}

TEST(OAuthFlowTest, LinksChecksSelectsGetsAndRemovesAnAccount) {
  const CallerKeys jane = flow().new_caller("jane");
  EXPECT_EQ(data_of(flow().call("GET", "/integration-exists", &jane)), json::parse(R"({"has_integration":false})"));

  flow().provider().set_account("octocat");
  const std::string back = provider_redirect(jane);
  const auto linked = flow().visit(back);
  EXPECT_EQ(linked.status, 307) << linked.body;
  EXPECT_EQ(location_of(linked), "https://app.example.test/linked?from=e2e&user_identifier=octocat");

  EXPECT_EQ(data_of(flow().call("GET", "/integration-exists", &jane)), json::parse(R"({"has_integration":true})"));
  const auto stored = flow().call("GET", "/integrations/octocat", &jane);
  EXPECT_EQ(data_of(stored).at("user_identifier"), json::Value("octocat"));
  EXPECT_EQ(stored.body.find("token-"), std::string::npos) << "the stored credential is never answered";
  EXPECT_EQ(data_of(flow().call("GET", "/integrations/nobody", &jane)),
            json::parse(R"({"success":false,"error":"Integration does not exist: No nobody account found on )"
                        R"(oauthtest. Please integrate first."})"));

  EXPECT_EQ(data_of(flow().call("POST", "/integrations/octocat", &jane)), json::parse(R"({"success":true})"));
  EXPECT_EQ(data_of(flow().call("GET", "/integrations/octocat", &jane)).at("selected"), json::Value(true));
  EXPECT_EQ(data_of(flow().call("POST", "/integrations/nobody", &jane)).at("success"), json::Value(false));

  // Another caller sees nothing of jane's account.
  const CallerKeys bob = flow().new_caller("bob");
  EXPECT_EQ(data_of(flow().call("GET", "/integration-exists", &bob)), json::parse(R"({"has_integration":false})"));

  EXPECT_EQ(data_of(flow().call("DELETE", "/integrations/octocat", &jane)), json::parse(R"({"success":true})"));
  EXPECT_EQ(data_of(flow().call("GET", "/integration-exists", &jane)), json::parse(R"({"has_integration":false})"));
  EXPECT_EQ(data_of(flow().call("DELETE", "/integrations/octocat", &jane)).at("success"), json::Value(false));
}

TEST(OAuthFlowTest, AStateIsGoodForOneCallbackOnly) {
  const CallerKeys caller = flow().new_caller("reuse");
  flow().provider().set_account("reuser");
  const std::string back = provider_redirect(caller);
  EXPECT_EQ(flow().visit(back).status, 307);

  const auto again = flow().visit(back);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json(), json::parse(R"({"detail":"invalid_request"})"));

  const auto without_state = flow().visit(std::string(kApiUrl) + "/connectors/oauthtest/success-authorize-callback?code=x");
  EXPECT_EQ(without_state.status, 400);
}

TEST(OAuthFlowTest, AnExpiredStateIsRefused) {
  const CallerKeys caller = flow().new_caller("late");
  const std::string back = provider_redirect(caller);
  // The cache lets the entry go when its time is up; dropping it now is the same.
  const std::string encoded = back.substr(back.find("state=") + 6);
  std::string state;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      state.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      state.push_back(encoded[i]);
    }
  }
  ASSERT_TRUE(flow().services().cache().remove("oauthtest-cache-state-" + host::crypto::base64url_decode(state)));
  const auto late = flow().visit(back);
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.json(), json::parse(R"({"detail":"invalid_request"})"));
}

TEST(OAuthFlowTest, ProviderErrorsEndWithTheirCode) {
  struct Case {
    const char* error;
    const char* code;
  };
  const Case kCases[] = {
      {"access_denied", "cancelled_error"},
      {"temporarily_unavailable", "integration_error"},
  };
  const CallerKeys caller = flow().new_caller("refuser");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    const std::size_t tokens_before = flow().provider().tokens_issued();
    flow().provider().deny_next(c.error);
    const std::string back = provider_redirect(caller);
    const auto refused = flow().visit(back);
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(location_of(refused), std::string(kCallbackUrl) + "&error=" + c.code);
    EXPECT_EQ(flow().provider().tokens_issued(), tokens_before) << "no code is exchanged";
    EXPECT_EQ(flow().visit(back).status, 400) << "the state is spent";
  }
  EXPECT_EQ(data_of(flow().call("GET", "/integration-exists", &caller)), json::parse(R"({"has_integration":false})"));
}

TEST(OAuthFlowTest, ConcurrentCallbacksWithOneStateLinkOnce) {
  const CallerKeys caller = flow().new_caller("racer");
  flow().provider().set_account("racer-account");
  const std::string back = provider_redirect(caller);
  const std::size_t tokens_before = flow().provider().tokens_issued();

  constexpr int kBrowsers = 12;
  std::atomic<int> linked{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> browsers;
  for (int i = 0; i < kBrowsers; ++i) {
    browsers.emplace_back([&] {
      const int status = flow().visit(back).status;
      if (status == 307) ++linked;
      if (status == 400) ++refused;
    });
  }
  for (auto& browser : browsers) browser.join();
  EXPECT_EQ(linked.load(), 1);
  EXPECT_EQ(refused.load(), kBrowsers - 1);
  EXPECT_EQ(flow().provider().tokens_issued(), tokens_before + 1);
  EXPECT_EQ(data_of(flow().call("GET", "/integration-exists", &caller)), json::parse(R"({"has_integration":true})"));
}

TEST(OAuthFlowTest, PublicAndProtectedRoutes) {
  EXPECT_EQ(data_of(flow().call("GET", "/auth-schema", nullptr)),
            json::parse(R"({"supported_auth_types":[{"type":"oauth2"}]})"));
  EXPECT_EQ(flow().call("GET", "/integration-exists", nullptr).status, 401);
  EXPECT_EQ(flow().call("POST", "/integrations", nullptr, json::Object{{"callback_url", kCallbackUrl}}).status, 401);

  const CallerKeys caller = flow().new_caller("strict");
  EXPECT_EQ(flow().call("POST", "/integrations", &caller, json::Object{{"callback_url", "javascript:alert(1)"}}).status,
            400);
  EXPECT_EQ(flow().call("POST", "/integrations", &caller, json::Object{{"auth_type", "saml"}}).status, 422);
  EXPECT_EQ(flow().call("POST", "/integrations", &caller,
                        json::Object{{"configuration", json::Object{{"token", "t"}}}}).status,
            400)
      << "this plugin takes no configuration";
}

}  // namespace
}  // namespace vesk::common::testing
