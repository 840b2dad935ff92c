// The official MCP TypeScript SDK, as a real MCP client, against the real
// assembled server over loopback: connect with "X-Api-Key: key:token", list
// the tools, call one, and get exactly the envelope the HTTP route answers.
// Skipped with a message when node or the SDK (npm ci in
// tests/mcp_conformance) is missing.

#include "child_process.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/test_http_client.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"
#include "mcp_test_support.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vesk::handler::mcp {
namespace {

namespace fs = std::filesystem;

fs::path conformance_dir() { return VESK_MCP_CONFORMANCE_DIR; }

// The assembled server with the demo plugin, an SQLite store in a temporary
// directory, one client with a user and the user's token.
class ConformanceServer {
 public:
  ConformanceServer() {
    server_ = std::make_unique<fakes::LoopbackConnectorServer>(
        "mcp", std::map<std::string, std::string>{{"VESK_WORKER_CONCURRENCY", "2"}},
        [](server::PluginList& plugins) {
          plugins.add("demo", [](const server::PluginContext& context) {
            return std::make_shared<testing::DemoPlugin>(
                "demo",
                std::vector<common::link_schemes::PluginAuthenticationScheme>{common::link_schemes::OAuth2AuthenticationScheme()},
                context.router);
          });
        });
    server::HostServices& services = server_->services();

    client_key_ = services.create_client_service().create_client("conformance").api_key;
    const auto user = services.create_user_service().create_user(client_key_, "ada");
    user_token_ = services.create_token_service().create_token(user).token;
  }

  [[nodiscard]] std::string url(const std::string& path) const { return server_->url(path); }
  [[nodiscard]] const std::string& client_key() const { return client_key_; }
  [[nodiscard]] const std::string& user_token() const { return user_token_; }

 private:
  std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  std::string client_key_;
  std::string user_token_;
};

class McpConformanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ConformanceServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    node_ = vesk::testing::find_on_path("node");
    if (!node_) GTEST_SKIP() << "node is not installed; the SDK conformance suite needs Node.js 20";
    if (!fs::exists(conformance_dir() / "node_modules" / "@modelcontextprotocol" / "sdk")) {
      GTEST_SKIP() << "the MCP SDK is not installed: run npm ci in " << conformance_dir().string();
    }
  }

  // One SDK client session: its printed summary, parsed.
  json::Value run_client(const std::string& api_key, const std::string& tool, const std::string& arguments) const {
    vesk::testing::ChildProcess node({*node_, (conformance_dir() / "client.mjs").string(), server_->url("/demo/mcp"),
                                      api_key, tool, arguments});
    const auto output = node.finish(vesk::testing::kHungAfterIdle);
    EXPECT_EQ(output.exit_status, 0) << output.err;
    if (output.exit_status != 0) return nullptr;
    return json::parse(output.out);
  }

  static ConformanceServer* server_;
  std::optional<std::string> node_;
};

ConformanceServer* McpConformanceTest::server_ = nullptr;

TEST_F(McpConformanceTest, SdkClientGetsTheHttpRoutesEnvelope) {
  const auto http = vesk::fakes::test_http_client(host::ConfigService({}, false));
  http::Request request;
  request.method = "POST";
  request.url = server_->url("/connectors/demo/search");
  request.headers.set("X-Api-Key", server_->client_key());
  request.headers.set("Authorization", "Bearer " + server_->user_token());
  request.body = http::JsonBody{json::Object{{"query", "hello"}}};
  const auto route = http->perform(request);
  ASSERT_EQ(route.status, 200) << route.body;

  const auto session = run_client(server_->client_key() + ":" + server_->user_token(), "demo_search",
                                  R"({"request":{"query":"hello"}})");
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session.at("protocolVersion").as_string(), "2025-11-25");
  EXPECT_EQ(session.at("server").at("name"), "vesk_demo");
  EXPECT_EQ(session.at("tools"), (json::Array{"initiate_demo_integration", "check_user_has_demo_integration",
                                              "demo_search", "demo_status"}));
  const auto& result = session.at("result");
  EXPECT_EQ(result.at("isError"), false);
  EXPECT_EQ(result.at("content").at(0).at("text").as_string(), route.body);
  EXPECT_EQ(result.at("structuredContent"), json::parse(route.body));
  // The route saw the key and the bearer token split from the one header.
  EXPECT_EQ(result.at("structuredContent").at("data").at("seen_headers").at("x_api_key").as_string(),
            server_->client_key());
  // Both ways the key check's client row reached the route with the headers (and is the
  // same in both, as the envelopes are equal), so the caller is not read a second time.
  EXPECT_TRUE(result.at("structuredContent").at("data").at("seen_headers").at("verified_client").is_string());
}

TEST_F(McpConformanceTest, SdkClientSeesARefusedKeyAsAFailedCall) {
  const auto session = run_client("vsk_unknown.key:" + server_->user_token(), "demo_search",
                                  R"({"request":{"query":"hello"}})");
  ASSERT_TRUE(session.is_object());
  EXPECT_EQ(session.at("result").at("isError"), true);
  EXPECT_EQ(session.at("result").at("content").at(0).at("text"), "Invalid API key.");
}

}  // namespace
}  // namespace vesk::handler::mcp
