// The ACI plugins in the assembled server, over real HTTP and MCP, against
// the fake ACI: tools served once the catalogue has loaded, validated
// requests, tool runs for the caller's linked account, both ways of linking,
// and a server that starts without ACI.

#include "aci_env.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/fake_aci.hpp"
#include "fakes/test_http_client.hpp"
#include "handler/make_route.hpp"
#include "handler/plugin.hpp"
#include "host/logging.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "revezu/factory.hpp"
#include "server/connector_server.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "web/http_server.hpp"
#include "web/in_process_client.hpp"
#include "web/server_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vesk::revezu::testing {
namespace {

constexpr const char* kCallbackUrl = "https://app.example.test/linked?from=e2e";

// A plugin that has nothing to do with ACI.
void add_echo_plugin(server::PluginList& plugins) {
  plugins.add("echo", [](const server::PluginContext& context) {
    auto plugin = std::make_shared<handler::Plugin>(handler::PluginInfo{"echo", "1.0", "Echo", ""}, context.router);
    (void)plugin->router()->get("/ping")(
        handler::make_route("ping", "Answers pong.", [] { return json::Value(json::Object{{"pong", true}}); }));
    return plugin;
  });
}

json::Object served_function(const std::string& name, const std::string& schema) {
  return json::Object{{"name", name}, {"description", "Runs " + name}, {"input_schema", json::parse(schema)}};
}

constexpr const char* kCreateIssueSchema = R"({
  "type": "object",
  "properties": {
    "title": {"type": "string", "description": "Issue title"},
    "body": {"type": ["string", "null"]},
    "labels": {"type": "array", "items": {"type": "string"}},
    "repo": {"type": "object", "properties": {"owner": {"type": "string"}, "name": {"type": "string"}},
             "required": ["owner", "name"]},
    "priority": {"type": "integer", "default": 3},
    "state": {"type": "string", "enum": ["open", "closed"]}
  },
  "required": ["title", "repo"]
})";

using vesk::testing::comes_true;

// One server for the whole executable, with the ACI apps set up first.
class AciServer {
 public:
  static AciServer& instance() {
    static AciServer server;
    return server;
  }

  ~AciServer() {
    http_->stop();
    http_.reset();
    server_.reset();
  }

  AciEnvironment& env() { return env_; }
  fakes::FakeAci& aci() { return env_.aci(); }
  const server::ConnectorServer& server() { return *server_; }

  http::Response call(const std::string& method, const std::string& path, const Caller* caller,
                      std::optional<json::Value> body = std::nullopt) {
    http::Request request;
    request.method = method;
    request.url = std::string(kApiUrl) + path;
    if (caller != nullptr) {
      request.headers.add("X-Api-Key", caller->api_key);
      request.headers.add("Authorization", "Bearer " + caller->token);
    }
    if (body) request.body = http::JsonBody{std::move(*body)};
    return browser_->perform(request);
  }

  // One hop of the browser.
  http::Response visit(const std::string& url) {
    http::Request request;
    request.url = url;
    return browser_->perform(request);
  }

  // A JSON-RPC call to a plugin's MCP server; the answer's message.
  json::Value rpc(const std::string& plugin, const std::string& method, json::Object params, const Caller* caller) {
    http::Request request;
    request.method = "POST";
    request.url = std::string(kApiUrl) + "/" + plugin + "/mcp";
    request.headers.add("Accept", "application/json, text/event-stream");
    if (caller != nullptr) {
      request.headers.add("X-Api-Key", caller->api_key);
      request.headers.add("Authorization", "Bearer " + caller->token);
    }
    request.body = http::JsonBody{json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}};
    const http::Response response = browser_->perform(request);
    EXPECT_EQ(response.status, 200) << response.body;
    std::string text = response.body;
    if (const auto data = text.find("data: "); data != std::string::npos) {
      text = text.substr(data + 6);
      text = text.substr(0, text.find('\n'));
    }
    return json::parse(text);
  }

  // Links an account of the OAuth 2.0 app for `caller`, playing the browser:
  // the user identifier the caller's callback URL receives.
  std::string link_over_oauth(const Caller& caller) {
    const auto started = call("POST", "/connectors/github/integrations", &caller,
                              json::Object{{"callback_url", kCallbackUrl}});
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string consent(started.json().at("data").at("url").as_string());
    const auto at_aci = visit(consent);
    EXPECT_EQ(at_aci.status, 302) << at_aci.body;
    const std::string back = at_aci.header("Location").value_or("");
    EXPECT_TRUE(back.starts_with(std::string(kApiUrl) + "/connectors/github/success-authorize-callback?state="))
        << back;
    const auto linked = visit(back);
    EXPECT_EQ(linked.status, 307) << linked.body;
    const std::string target = linked.header("Location").value_or("");
    const std::string prefix = std::string(kCallbackUrl) + "&user_identifier=";
    EXPECT_TRUE(target.starts_with(prefix)) << target;
    return target.substr(std::min(prefix.size(), target.size()));
  }

  // Waits for the tool routes of `plugin` to be served.
  bool tool_served(const std::string& path) {
    return comes_true([&] {
      return call("POST", path, nullptr, json::Object{}).status != 404;
    });
  }

 private:
  AciServer() {
    ::setenv("VESK_WHITELISTED_KEYS", "", 1);
    fakes::FakeAci& fake = env_.aci();
    fake.add_app({"GITHUB", "Code hosting", "https://logo.example/gh.png", {"oauth2"}});
    fake.add_app({"WEB_SEARCH", "Searches the web", std::nullopt, {"no_auth"}});
    fake.add_app({"BAD-APP", std::nullopt, std::nullopt, {"no_auth"}});
    fake.add_function("GITHUB", served_function("GITHUB__CREATE_ISSUE", kCreateIssueSchema));
    fake.add_function("GITHUB", served_function("GITHUB__LIST_REPOS", R"({"type": "object", "properties": {}})"));
    fake.add_function("GITHUB", served_function("GITHUB__WEB-HOOK", R"({})"));
    fake.add_function("WEB_SEARCH",
                      served_function("WEB_SEARCH__SEARCH", R"({"properties": {"query": {"type": "string"}}, "required": ["query"]})"));

    server::PluginList plugins;
    add_echo_plugin(plugins);
    add_revezu_plugins(plugins, env_.config(), env_.services().http_client());
    server_ = std::make_unique<server::ConnectorServer>(env_.services(), plugins);
    web::ServerSettings settings;
    settings.threads = 16;
    http_ = std::make_unique<web::HttpServer>(server_->app(), settings);
    const int port = http_->start("127.0.0.1", 0);
    browser_ = vesk::fakes::test_http_client(host::ConfigService(
        {{"VESK_UPSTREAM_REMAP",
          fake.remap_entry() + ",connectors.example.test=http://127.0.0.1:" + std::to_string(port)}},
        false));
  }

  AciEnvironment env_;
  std::unique_ptr<server::ConnectorServer> server_;
  std::unique_ptr<web::HttpServer> http_;
  std::shared_ptr<http::Client> browser_;
};

AciServer& aci_server() { return AciServer::instance(); }

// The component schema a "$ref" names in the OpenAPI document.
const json::Object& resolve(const json::Object& document, const json::Value& schema) {
  const std::string ref(schema.at("$ref").as_string());
  return document.at("components").at("schemas").at(ref.substr(ref.rfind('/') + 1)).as_object();
}

TEST(AciServingTest, EveryConfiguredAppIsAPluginBesideTheOthers) {
  std::vector<std::string> names;
  for (const auto& plugin : aci_server().server().plugins()) names.push_back(plugin->name());
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "github", "web_search"}));
  const auto* github = aci_server().server().find_plugin("github");
  EXPECT_EQ(github->description(), "Code hosting");
  EXPECT_EQ(github->icon(), "https://logo.example/gh.png");

  const auto schemes = aci_server().call("GET", "/connectors/github/auth-schema", nullptr);
  EXPECT_EQ(schemes.status, 200) << schemes.body;
  EXPECT_EQ(schemes.json().at("data"), json::parse(R"({"supported_auth_types": [{"type": "oauth2"}]})"));
}

TEST(AciServingTest, ToolsAreServedWithTheirSchemasOnceLoaded) {
  ASSERT_TRUE(aci_server().tool_served("/connectors/github/create_issue"));
  // A plugin's tool routes join the served app one after the other: the
  // document is read once the last of them is there.
  ASSERT_TRUE(comes_true([] {
    const auto served = aci_server().call("GET", "/openapi.json", nullptr);
    return served.status == 200 && served.json().at("paths").as_object().contains("/connectors/github/list_repos");
  }));
  const auto openapi = aci_server().call("GET", "/openapi.json", nullptr);
  ASSERT_EQ(openapi.status, 200);
  const json::Object document = openapi.json().as_object();
  const json::Object& paths = document.at("paths").as_object();
  EXPECT_TRUE(paths.contains("/connectors/github/list_repos"));
  EXPECT_FALSE(paths.contains("/connectors/github/web-hook"));

  const json::Object& operation = paths.at("/connectors/github/create_issue").at("post").as_object();
  EXPECT_EQ(operation.at("description"), json::Value("Runs GITHUB__CREATE_ISSUE"));
  const json::Object& request =
      resolve(document, operation.at("requestBody").at("content").at("application/json").at("schema"));
  std::vector<std::string> properties;
  for (const auto& [name, schema] : request.at("properties").as_object()) properties.emplace_back(name);
  EXPECT_EQ(properties, (std::vector<std::string>{"response_fields", "response_filters", "title", "body", "labels",
                                                  "repo", "priority", "state"}));
  EXPECT_EQ(request.at("required"), json::parse(R"(["title", "repo"])"));
  const json::Object& fields = request.at("properties").as_object();
  EXPECT_EQ(fields.at("title"), json::parse(R"({"description": "Issue title", "title": "Title", "type": "string"})"));
  EXPECT_EQ(fields.at("priority").at("default"), json::Value(3));
  EXPECT_EQ(fields.at("labels").at("anyOf").at(0), json::parse(R"({"items": {"type": "string"}, "type": "array"})"));
  const json::Object& repo = resolve(document, fields.at("repo"));
  EXPECT_EQ(repo.at("required"), json::parse(R"(["owner", "name"])"));
}

TEST(AciServingTest, ToolsAreMcpToolsToo) {
  ASSERT_TRUE(aci_server().tool_served("/connectors/github/create_issue"));
  const Caller caller = aci_server().env().new_caller("mcp-lister");
  json::Array tools;
  // The app's tools register one by one: wait until every one expected is listed.
  const std::vector<std::string> expected{"github_create_issue", "github_list_repos", "github_auth_schema"};
  std::vector<std::string> names;
  ASSERT_TRUE(comes_true([&] {
    tools = aci_server().rpc("github", "tools/list", {}, &caller).at("result").at("tools").as_array();
    names.clear();
    for (const auto& tool : tools) names.emplace_back(tool.at("name").as_string());
    return std::all_of(expected.begin(), expected.end(), [&](const std::string& name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    });
  })) << "listed: " << ::testing::PrintToString(names);
  for (const auto& tool : tools) {
    if (tool.at("name") == "github_create_issue") {
      EXPECT_EQ(tool.at("description"), json::Value("Runs GITHUB__CREATE_ISSUE"));
      EXPECT_TRUE(tool.at("inputSchema").at("properties").as_object().contains("request")) << json::dump(tool);
    }
  }
}

TEST(AciServingTest, InvalidArgumentsAreRefusedBeforeAciIsAsked) {
  ASSERT_TRUE(aci_server().tool_served("/connectors/github/create_issue"));
  const Caller caller = aci_server().env().new_caller("sloppy");
  struct Case {
    const char* body;
    const char* loc;
  };
  const Case kCases[] = {
      {R"({"repo": {"owner": "o", "name": "n"}})", R"(["body", "title"])"},
      {R"({"title": 5, "repo": {"owner": "o", "name": "n"}})", R"(["body", "title"])"},
      {R"({"title": "t", "repo": {"owner": "o"}})", R"(["body", "repo", "name"])"},
      {R"({"title": "t", "repo": {"owner": "o", "name": "n"}, "priority": "high"})", R"(["body", "priority"])"},
      {R"({"title": "t", "repo": {"owner": "o", "name": "n"}, "labels": "bug"})", R"(["body", "labels"])"},
  };
  const std::size_t before = aci_server().aci().server().request_count();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto answer = aci_server().call("POST", "/connectors/github/create_issue", &caller, json::parse(c.body));
    EXPECT_EQ(answer.status, 422) << answer.body;
    EXPECT_EQ(answer.json().at("detail").at(0).at("loc"), json::parse(c.loc)) << answer.body;
  }
  EXPECT_EQ(aci_server().aci().server().request_count(), before);
}

TEST(AciServingTest, AnOAuthLinkedCallerRunsToolsAsTheirLinkedAccount) {
  ASSERT_TRUE(aci_server().tool_served("/connectors/github/create_issue"));
  const Caller caller = aci_server().env().new_caller("octo");
  const auto before = aci_server().call("GET", "/connectors/github/integration-exists", &caller);
  EXPECT_EQ(before.json().at("data"), json::parse(R"({"has_integration": false})"));
  const auto refused = aci_server().call("POST", "/connectors/github/list_repos", &caller, json::Object{});
  EXPECT_EQ(refused.status, 404) << refused.body;

  aci_server().aci().set_next_access_token("gho_secret-token");
  const std::string user_identifier = aci_server().link_over_oauth(caller);
  EXPECT_TRUE(user_identifier.starts_with("octo-")) << user_identifier;
  const std::string owner = user_identifier + "-" + caller.user_id.substr(0, 8);

  EXPECT_EQ(aci_server().call("GET", "/connectors/github/integration-exists", &caller).json().at("data"),
            json::parse(R"({"has_integration": true})"));
  const auto stored = aci_server().call("GET", "/connectors/github/integrations/" + user_identifier, &caller);
  EXPECT_EQ(stored.json().at("data").at("user_identifier"), json::Value(user_identifier)) << stored.body;
  EXPECT_EQ(stored.body.find("gho_secret"), std::string::npos) << "the stored token is never answered";

  const auto ran = aci_server().call(
      "POST", "/connectors/github/create_issue", &caller,
      json::parse(R"({"title": "Bug", "body": null, "repo": {"owner": "o", "name": "n"}, "state": "whatever",
                      "response_fields": ["function", "input"]})"));
  ASSERT_EQ(ran.status, 200) << ran.body;
  const auto execution = aci_server().aci().server().requests().back();
  EXPECT_EQ(execution.path, "/v1/functions/GITHUB__CREATE_ISSUE/execute");
  EXPECT_EQ(execution.json(), json::Value(json::Object{
                                  {"function_input", json::parse(R"({"title": "Bug", "repo": {"owner": "o", "name": "n"},
                                                                     "priority": 3, "state": "whatever"})")},
                                  {"linked_account_owner_id", owner}}));
  EXPECT_EQ(ran.json().at("data").at("function"), json::Value("GITHUB__CREATE_ISSUE"));

  // The same tool over MCP.
  const json::Value answer = aci_server().rpc(
      "github", "tools/call",
      {{"name", "github_create_issue"},
       {"arguments", json::parse(R"({"request": {"title": "Via MCP", "repo": {"owner": "o", "name": "n"}}})")}},
      &caller);
  EXPECT_EQ(answer.at("result").at("isError"), json::Value(false)) << json::dump(answer);
  EXPECT_EQ(aci_server().aci().server().requests().back().json().at("function_input").at("title"),
            json::Value("Via MCP"));

  aci_server().aci().set_execution_answer("GITHUB__LIST_REPOS",
                                          json::parse(R"({"success": false, "error": "rate limited"})"));
  const auto failed = aci_server().call("POST", "/connectors/github/list_repos", &caller, json::Object{});
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(failed.json(), json::parse(R"({"detail": "Failed to execute tool, error: rate limited"})"));

  const auto removed = aci_server().call("DELETE", "/connectors/github/integrations/" + user_identifier, &caller);
  EXPECT_EQ(removed.json().at("data"), json::parse(R"({"success": true})"));
  EXPECT_EQ(aci_server().call("GET", "/connectors/github/integration-exists", &caller).json().at("data"),
            json::parse(R"({"has_integration": false})"));
}

TEST(AciServingTest, AppsWithoutAuthenticationLinkAtOnce) {
  ASSERT_TRUE(aci_server().tool_served("/connectors/web_search/search"));
  const Caller caller = aci_server().env().new_caller("quick");
  const auto linked = aci_server().call("POST", "/connectors/web_search/integrations", &caller,
                                        json::Object{{"callback_url", kCallbackUrl}});
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.json().at("data"), json::parse(R"({"url": {"success": true, "message": "App linked successfully"}})"));

  const auto ran = aci_server().call("POST", "/connectors/web_search/search", &caller, json::Object{{"query", "c++"}});
  ASSERT_EQ(ran.status, 200) << ran.body;
  const auto execution = aci_server().aci().server().requests().back().json();
  EXPECT_EQ(execution.at("function_input"), json::parse(R"({"query": "c++"})"));
  EXPECT_TRUE(std::string(execution.at("linked_account_owner_id").as_string()).starts_with("quick-"));

  // A caller that never linked is linked by the check itself.
  const Caller other = aci_server().env().new_caller("checker");
  EXPECT_EQ(aci_server().call("GET", "/connectors/web_search/integration-exists", &other).json().at("data"),
            json::parse(R"({"has_integration": true})"));
}

TEST(AciServingTest, WithoutAciAtStartTheOtherPluginsServe) {
  host::LogCapture logs;
  {
    // ACI cannot list the apps: no ACI plugin at all.
    AciEnvironment env;
    env.aci().add_app({"GITHUB", std::nullopt, std::nullopt, {"oauth2"}});
    env.aci().set_down(true);
    server::PluginList plugins;
    add_echo_plugin(plugins);
    add_revezu_plugins(plugins, env.config(), env.services().http_client());
    const server::ConnectorServer server(env.services(), plugins);
    EXPECT_EQ(server.plugins().size(), 1U);
    const web::InProcessClient client(server.app());
    const Caller caller = env.new_caller("pinger");
    EXPECT_EQ(client.get("/connectors/echo/ping", {{"X-Api-Key", caller.api_key}}).status, 200);
  }
  EXPECT_TRUE(logs.contains("The ACI apps could not be listed, so the ACI app plugins are not created"));
  {
    // The apps are listed, then ACI goes away: the plugin keeps its own
    // routes, has no tools, and nothing else suffers.
    AciEnvironment env;
    env.aci().add_app({"GITHUB", std::nullopt, std::nullopt, {"oauth2"}});
    env.aci().add_function("GITHUB", served_function("GITHUB__LIST_REPOS", R"({})"));
    server::PluginList plugins;
    add_echo_plugin(plugins);
    add_revezu_plugins(plugins, env.config(), env.services().http_client());
    env.aci().set_down(true);
    const server::ConnectorServer server(env.services(), plugins);
    ASSERT_TRUE(comes_true([&] { return logs.contains("Failed to load tools for github"); }));
    const web::InProcessClient client(server.app());
    const Caller caller = env.new_caller("pinger");
    const web::Headers headers{{"X-Api-Key", caller.api_key}};
    EXPECT_EQ(client.get("/connectors/echo/ping", headers).status, 200);
    EXPECT_EQ(client.get("/connectors/github/auth-schema").status, 200);
    EXPECT_EQ(client.post("/connectors/github/list_repos", "{}", headers).status, 404);
  }
}

}  // namespace
}  // namespace vesk::revezu::testing
