#include "common/integration_tools.hpp"
#include "handler/mcp/caller_headers.hpp"
#include "host/errors.hpp"
#include "mcp_protocol/http_app.hpp"
#include "mcp_protocol/server.hpp"
#include "mcp_test_support.hpp"

#include <gtest/gtest.h>

namespace vesk::handler::mcp {
namespace {

using testing::DemoPlugin;
using testing::RpcClient;
namespace schemes = common::link_schemes;

record::RecordTypePtr config_type() {
  static const auto type = record::RecordBuilder("DemoConfig")
                               .field("token", record::Type::str(), {.description = "A personal access token."})
                               .field("host", record::Type::str(), {.default_value = "api.example.com"})
                               .build();
  return type;
}

// One plugin set up on a server of its own, served in process.
struct Served {
  explicit Served(std::vector<schemes::PluginAuthenticationScheme> offered, std::string name = "github")
      : plugin(std::move(name), std::move(offered)) {
    common::initialize_authentication_tool(
        *server, common::integration_operations(plugin),
        uncached_caller_headers(std::make_shared<const mcp_sign_in::VeskHeaderManager>()));
  }
  json::Object tool(const std::string& name) const {
    const auto listed = rpc.call("tools/list");
    for (const auto& t : listed.at("result").at("tools").as_array()) {
      if (t.at("name").as_string() == name) return t.as_object();
    }
    ADD_FAILURE() << "no tool " << name;
    return {};
  }

  DemoPlugin plugin;
  std::shared_ptr<mcp_protocol::Server> server = std::make_shared<mcp_protocol::Server>("vesk_demo");
  RpcClient rpc{mcp_protocol::make_http_app(server), "/mcp"};
};

TEST(IntegrationToolsTest, ArgumentsFollowTheOfferedSchemes) {
  struct Case {
    const char* name;
    std::vector<schemes::PluginAuthenticationScheme> offered;
    std::vector<std::string> properties;
    std::vector<std::string> required;
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"oauth2 only", {schemes::OAuth2AuthenticationScheme()}, {"auth_type", "callback_url"}, {"callback_url"},
       {"oauth2"}},
      {"custom only", {schemes::CustomAuthenticationScheme(config_type())}, {"auth_type", "configuration"},
       {"configuration"}, {"custom"}},
      {"both, in the plugin's order",
       {schemes::CustomAuthenticationScheme(config_type()), schemes::OAuth2AuthenticationScheme()},
       {"auth_type", "configuration", "callback_url"}, {"configuration", "callback_url"}, {"custom", "oauth2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served served(c.offered);
    EXPECT_EQ(served.rpc.tool_names(),
              (std::vector<std::string>{"initiate_github_integration", "check_user_has_github_integration"}));
    const auto schema = served.tool("initiate_github_integration").at("inputSchema").as_object();
    std::vector<std::string> properties, required, members;
    for (const auto& [key, value] : schema.at("properties").as_object()) properties.emplace_back(key);
    if (const auto* r = schema.if_contains("required")) {
      for (const auto& name : r->as_array()) required.emplace_back(name.as_string());
    }
    for (const auto& m : schema.at("$defs").at("GithubAuthType").at("enum").as_array()) members.emplace_back(m.as_string());
    EXPECT_EQ(properties, c.properties);
    EXPECT_EQ(required, c.required);
    EXPECT_EQ(members, c.members);
    EXPECT_EQ(schema.at("properties").at("auth_type").at("default"), json::Value(c.members.front()));
  }
}

TEST(IntegrationToolsTest, PluginWithoutSchemesGetsNeitherTool) {
  Served served({});
  EXPECT_TRUE(served.rpc.tool_names().empty());
}

TEST(IntegrationToolsTest, EnumerationIsNamedAfterThePlugin) {
  EXPECT_EQ(common::auth_type_enum_name("github"), "GithubAuthType");
  EXPECT_EQ(common::auth_type_enum_name("google_drive"), "Google_driveAuthType");
  EXPECT_EQ(common::auth_type_enum_name("SQL"), "SqlAuthType");
}

TEST(IntegrationToolsTest, DescriptionsAreWordForWord) {
  const std::string s8(8, ' '), s12(12, ' ');
  const std::string oauth = "\n" + s12 + "With OAuth2, this tool returns an authorization URL that the user must open\n" +
                            s12 + "to complete the authentication flow.\n\n" + s12 + "When OAuth2 is available:\n" + s12 +
                            "- The agent MUST present the URL to the user and stop invoking other\n" + s12 +
                            "integration-dependent tools until authentication is completed.\n" + s12 +
                            "- If no explicit credentials or configuration are provided by the user,\n" + s12 +
                            "the agent MUST prioritize the OAuth2 flow over custom configurations.\n" + s8;
  const std::string expected =
      "\n" + s8 + "Initiates the integration flow for the current user when no valid integration exists for this plugin.\n" +
      "    \n" + s8 + "This tool SHOULD be called only after check_user_has_github_integration returns False.\n\n" + s8 +
      "This tool supports the following authentication methods: [oauth2].\n" + s8 + "\n" + s8 + oauth + "\n    ";
  EXPECT_EQ(common::generate_initiate_integration_tool_description("github", {"oauth2"}), expected);

  const auto both = common::generate_initiate_integration_tool_description("sql", {"custom", "oauth2"});
  EXPECT_NE(both.find("methods: [custom,oauth2]."), std::string::npos);
  const auto oauth_at = both.find("With OAuth2");
  const auto joint = both.find(s8 + "\r\n\n" + s12 + "With custom configurations");
  EXPECT_LT(oauth_at, joint);  // OAuth first whatever the plugin's order
  EXPECT_NE(joint, std::string::npos);
  EXPECT_EQ(common::generate_initiate_integration_tool_description("x", {}).find("With"), std::string::npos);

  EXPECT_EQ(common::generate_check_integration_tool_description("github"),
            "Verify whether the current user already has a valid integration configured for this plugin.\n\n" + s8 +
                "This tool *MUST* be called before invoking any other plugin-related tools.\n" + s8 +
                "If this tool returns False, the agent *MUST NOT* call any other plugin tools and *MUST* instead call "
                "initiate_github_integration.\n" +
                s8 + "If this tool is skipped, other tools may fail or return incorrect errors.\n\n" + s8 +
                "Returns:\n" + s12 +
                "bool: True if the user already has a valid integration configured for this plugin, False otherwise.\n" +
                s8);
}

const web::Headers kCaller{{"X-Api-Key", std::string(testing::kClientKey) + ":user-token"}};

TEST(IntegrationToolsTest, InitiateCallsThePluginWithTheCompletedHeaders) {
  Served served({schemes::OAuth2AuthenticationScheme(), schemes::CustomAuthenticationScheme(config_type())});
  const json::Object config{{"token", "pat"}};
  // Without auth_type the first offered scheme is used.
  EXPECT_EQ(json::dump(served.rpc.tool_value("initiate_github_integration",
                                             {{"callback_url", "https://app.example/done"}, {"configuration", config}},
                                             kCaller)),
            R"({"url":"https://provider.example/authorize?redirect=https://app.example/done"})");
  EXPECT_EQ(json::dump(served.plugin.seen_headers),
            R"({"x_api_key":"client-key-1","authorization":"Bearer user-token","verified_client":null})");
  EXPECT_EQ(json::dump(served.rpc.tool_value("initiate_github_integration",
                                             {{"auth_type", "custom"},
                                              {"callback_url", "https://app.example/done"},
                                              {"configuration", config}},
                                             kCaller)),
            R"({"result":{"token":"pat","host":"api.example.com"},"success":true})");
}

TEST(IntegrationToolsTest, PluginFailuresBecomeAnswersOtherFailuresFailTheCall) {
  Served served({schemes::OAuth2AuthenticationScheme()});
  served.plugin.fail_with = [] { throw host::UnauthorizedException("Invalid API key."); };
  EXPECT_EQ(json::dump(served.rpc.tool_value("initiate_github_integration",
                                             {{"callback_url", "https://app.example/done"}}, kCaller)),
            R"({"success":false,"error":"Invalid API key."})");
  served.plugin.fail_with = [] { throw std::runtime_error("client secret abc123 rejected"); };
  EXPECT_EQ(json::dump(served.rpc.tool_value("initiate_github_integration",
                                             {{"callback_url", "https://app.example/done"}}, kCaller)),
            R"({"success":false,"error":"Internal Server Error"})");
  // A callback the plugin refuses (not an absolute http(s) URL) is its own failure too.
  served.plugin.fail_with = nullptr;
  EXPECT_EQ(served.rpc.tool_value("initiate_github_integration", {{"callback_url", "javascript:x"}}, kCaller)
                .at("success"),
            false);

  const auto missing = served.rpc.call_tool("initiate_github_integration", {}, kCaller);
  EXPECT_EQ(missing.at("isError"), true);
  const auto unknown = served.rpc.call_tool("initiate_github_integration",
                                            {{"auth_type", "saml"}, {"callback_url", "https://a.example"}}, kCaller);
  EXPECT_EQ(unknown.at("isError"), true);
}

TEST(IntegrationToolsTest, CheckAnswersWhetherTheCallerHasAnIntegration) {
  Served served({schemes::OAuth2AuthenticationScheme()});
  EXPECT_EQ(served.rpc.tool_value("check_user_has_github_integration", {}, kCaller), true);
  EXPECT_EQ(served.rpc.tool_value("check_user_has_github_integration", {}, {{"X-Api-Key", "other"}}), false);
  EXPECT_FALSE(served.tool("check_user_has_github_integration").contains("outputSchema"));
}

}  // namespace
}  // namespace vesk::handler::mcp
