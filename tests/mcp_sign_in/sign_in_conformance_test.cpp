// The official MCP TypeScript SDK, as a real MCP client, signs in to the real
// assembled server through Google (a loopback fake): discovery from the 401,
// registration, authorization with PKCE, the consent page, the token, a tool
// call with the issued bearer token that reaches the route as a platform user,
// and a refresh. Skipped with a message when node or the SDK (npm ci in
// tests/mcp_conformance) is missing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "fakes/fake_google_signin.hpp"
#include "handler/mcp/child_process.hpp"
#include "handler/mcp/mcp_test_support.hpp"
#include "host/config_service.hpp"
#include "server/connector_server.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "demo_plugin_list.hpp"
#include "web/http_server.hpp"
#include "web/server_settings.hpp"

namespace vesk::mcp_sign_in {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConformanceClientId = "vesk-test.apps.googleusercontent.com";
constexpr const char* kGoogleClientSecret = "google-test-secret";

// The assembled server with Google sign-in on and the demo plugin. It listens
// before it is built, because its public base URL (host::VESK_API_URL) must name
// the port it serves on.
class SignInServer {
 public:
  explicit SignInServer(const fakes::FakeGoogleSignIn& google) {
    std::string pattern = (fs::temp_directory_path() / "vesk-signin-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;

    auto front = std::make_shared<web::App>();
    // Every request is passed on to the assembled server once it exists.
    front->add_route("/{rest:path}", {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"},
                     [this](web::Request& request) {
                       std::shared_ptr<const web::App> app;
                       {
                         std::lock_guard lock(mutex_);
                         app = app_;
                       }
                       request.path_params = {};
                       return app ? app->handle(request) : web::error_response(503, "starting");
                     });
    http_ = std::make_unique<web::HttpServer>(front, web::ServerSettings{});
    base_url_ = "http://127.0.0.1:" + std::to_string(http_->start("127.0.0.1", 0));

    // The client under which signed-in Google users become platform users.
    std::map<std::string, std::string> settings{{"VESK_DATA_DIR", directory_.string()},
                                                {"VESK_WORKER_CONCURRENCY", "2"}};
    {
      const server::HostServices setup(std::make_shared<const host::ConfigService>(settings, false));
      client_key_ = setup.create_client_service().create_client("google-users").api_key;
    }
    settings["GOOGLE_CLIENT_ID"] = kConformanceClientId;
    settings["GOOGLE_CLIENT_SECRET"] = kGoogleClientSecret;
    settings["VESK_API_URL"] = base_url_;
    settings["VESK_API_KEY"] = client_key_;
    settings["VESK_UPSTREAM_REMAP"] = google.remap();
    services_ = std::make_unique<server::HostServices>(std::make_shared<const host::ConfigService>(settings, false));
    server_ = std::make_unique<server::ConnectorServer>(*services_, mcp_sign_in::testing::oauth_demo_plugins());
    std::lock_guard lock(mutex_);
    app_ = server_->app();
  }

  ~SignInServer() {
    http_->stop();
    http_.reset();
    server_.reset();
    services_.reset();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  [[nodiscard]] const std::string& base_url() const { return base_url_; }
  [[nodiscard]] const std::string& client_key() const { return client_key_; }
  [[nodiscard]] const server::HostServices& services() const { return *services_; }

 private:
  fs::path directory_;
  std::mutex mutex_;
  std::shared_ptr<const web::App> app_;
  std::unique_ptr<web::HttpServer> http_;
  std::string base_url_;
  std::string client_key_;
  std::unique_ptr<server::HostServices> services_;
  std::unique_ptr<server::ConnectorServer> server_;
};

class SignInConformance : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    google_ = new fakes::FakeGoogleSignIn(kConformanceClientId, kGoogleClientSecret);
    server_ = new SignInServer(*google_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete google_;
    server_ = nullptr;
    google_ = nullptr;
  }

  void SetUp() override {
    node_ = vesk::testing::find_on_path("node");
    if (!node_) GTEST_SKIP() << "node is not installed; the SDK conformance suite needs Node.js 20";
    if (!fs::exists(conformance_dir() / "node_modules" / "@modelcontextprotocol" / "sdk")) {
      GTEST_SKIP() << "the MCP SDK is not installed: run npm ci in " << conformance_dir().string();
    }
  }

  [[nodiscard]] static fs::path conformance_dir() { return VESK_MCP_CONFORMANCE_DIR; }

  // One run of a script of the conformance suite: its printed summary, parsed.
  [[nodiscard]] json::Value run(const std::string& script, std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {*node_, (conformance_dir() / script).string()});
    vesk::testing::ChildProcess client(arguments);
    const auto output = client.finish(vesk::testing::kHungAfterIdle);
    EXPECT_EQ(output.exit_status, 0) << output.err;
    if (output.exit_status != 0) return nullptr;
    return json::parse(output.out);
  }

  static fakes::FakeGoogleSignIn* google_;
  static SignInServer* server_;
  std::optional<std::string> node_;
};

fakes::FakeGoogleSignIn* SignInConformance::google_ = nullptr;
SignInServer* SignInConformance::server_ = nullptr;

TEST_F(SignInConformance, SdkClientSignsInThroughGoogleCallsAToolAndRefreshes) {
  const SignInServer& server = *server_;
  const fakes::FakeGoogleSignIn& google = *google_;
  const auto session =
      run("signin_client.mjs", {server.base_url() + "/demo/mcp", "demo_search", R"({"request":{"query":"hello"}})"});
  ASSERT_TRUE(session.is_object());

  const std::string scopes =
      "openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile";
  EXPECT_EQ(session.at("registeredScope").as_string(), scopes);
  EXPECT_EQ(session.at("authorizationEndpoint").as_string(), server.base_url() + "/authorize");
  EXPECT_EQ(session.at("codeChallengeMethod"), "S256");
  EXPECT_EQ(session.at("resource").as_string(), server.base_url() + "/demo/mcp");
  EXPECT_EQ(session.at("tokenType"), "Bearer");
  EXPECT_EQ(session.at("hasRefreshToken"), true);
  // The browser went from our consent form to Google and back to our callback.
  ASSERT_EQ(session.at("visited").as_array().size(), 2u);
  EXPECT_EQ(session.at("visited").at(1).as_string(), server.base_url() + "/callback");
  ASSERT_EQ(google.authorizations().size(), 1u);
  EXPECT_EQ(google.token_exchanges(), 1u);

  EXPECT_EQ(session.at("tools"), (json::Array{"initiate_demo_integration", "check_user_has_demo_integration",
                                              "demo_search", "demo_status"}));
  // The route ran as the platform user of the Google account, under the
  // configured client, with a platform token minted for that user.
  const auto user = server.services().get_user_service().get_user_by_identifier(server.client_key(), "ada@vesk.io");
  ASSERT_TRUE(user);
  for (const char* call : {"result", "refreshedResult"}) {
    SCOPED_TRACE(call);
    const auto& result = session.at(call);
    ASSERT_EQ(result.at("isError"), false) << json::dump(result);
    const auto& seen = result.at("structuredContent").at("data").at("seen_headers");
    EXPECT_EQ(seen.at("x_api_key").as_string(), server.client_key());
    const std::string authorization(seen.at("authorization").as_string());
    ASSERT_TRUE(authorization.starts_with("Bearer "));
    EXPECT_EQ(server.services().verify_token_service().verify_token_and_get_user_id(server.client_key(),
                                                                                    authorization.substr(7)),
              user->id);
  }

  EXPECT_EQ(session.at("refreshOutcome"), "AUTHORIZED");
  EXPECT_EQ(session.at("accessTokenChanged"), true);
  EXPECT_EQ(session.at("refreshTokenChanged"), true);
  EXPECT_EQ(google.refreshes(), 1u);
}

// With sign-in on, the platform's own credentials still open the endpoint:
// "X-Api-Key: key:token" becomes a bearer token the platform vouches for.
TEST_F(SignInConformance, SdkClientWithPlatformCredentialsNeedsNoSignIn) {
  const auto& services = server_->services();
  const auto user = services.create_user_service().create_user(server_->client_key(), "grace");
  const std::string token = services.create_token_service().create_token(user).token;
  const std::size_t authorizations = google_->authorizations().size();

  const auto session = run("client.mjs", {server_->base_url() + "/demo/mcp", server_->client_key() + ":" + token,
                                          "demo_search", R"({"request":{"query":"hello"}})"});
  ASSERT_TRUE(session.is_object());
  const auto& result = session.at("result");
  ASSERT_EQ(result.at("isError"), false) << json::dump(result);
  const auto& seen = result.at("structuredContent").at("data").at("seen_headers");
  EXPECT_EQ(seen.at("x_api_key").as_string(), server_->client_key());
  EXPECT_EQ(seen.at("authorization").as_string(), "Bearer " + token);
  EXPECT_EQ(google_->authorizations().size(), authorizations);
}

}  // namespace
}  // namespace vesk::mcp_sign_in
