// The remote tool-catalogue base with a scripted catalogue: its own
// integration routes, the single-flight load, which tool keys become routes,
// and what a tool route hands to the plugin.

#include "common/remote/plugin.hpp"

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "handler/header.hpp"
#include "handler/http_method.hpp"
#include "handler/interface.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/executor.hpp"
#include "record/validate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::common::remote {
namespace {

using handler::ExposedDefaultHeaders;

struct Call {
  std::string tool_name;
  json::Object arguments;
  std::optional<std::string> api_key;
};

class ScriptedPlugin final : public RemoteServerPlugin {
 public:
  ScriptedPlugin() : RemoteServerPlugin({"scripted", "1.0.0", "Scripted", ""}, std::make_shared<handler::Router>()) {}

  // What the next fetches answer; a text makes them fail with it.
  void set_catalogue(json::Object catalogue) {
    std::lock_guard lock(mutex_);
    catalogue_ = std::move(catalogue);
    failure_.clear();
  }
  void fail_fetches(std::string why) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(why);
  }
  // Fetches wait until open_gate().
  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_open_ = true;
    }
    gate_.notify_all();
  }
  [[nodiscard]] int fetches() const { return fetches_.load(); }
  [[nodiscard]] std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  json::Object fetch_tools() override {
    ++fetches_;
    std::unique_lock lock(mutex_);
    if (!gate_.wait_for(lock, vesk::testing::kHangGuard, [this] { return gate_open_; })) {
      throw std::runtime_error("gate never opened");
    }
    if (!failure_.empty()) throw std::runtime_error(failure_);
    return catalogue_;
  }
  json::Value execute_tool(const std::string& tool_name, const json::Object& arguments,
                           const common::Caller* caller) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({tool_name, arguments, caller ? std::optional(caller->headers().x_api_key) : std::nullopt});
    return json::Object{{"ran", tool_name}};
  }

  json::Value initialize_authorization(const std::string&, const common::Caller&) override {
    return "https://provider.example.test/authorize";
  }
  json::Value initialize_custom_configuration(const json::Object&, const common::Caller&) override {
    return nullptr;
  }
  std::string success_authorize_callback(const json::Object&) override { return ""; }
  void remove_integration(const std::string&, const common::Caller&) override {}
  bool user_has_integration(const common::Caller&) override { return false; }
  void select_integration(const std::string& user_identifier, const common::Caller&) override {
    throw host::NotFoundException("no " + user_identifier);
  }
  json::Value get_integration(const std::string& user_identifier, const common::Caller&) override {
    throw host::NotFoundException("no " + user_identifier);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable gate_;
  bool gate_open_ = true;
  json::Object catalogue_;
  std::string failure_;
  std::atomic<int> fetches_{0};
  std::vector<Call> calls_;
};

json::Object tool(const std::string& name, const std::string& schema = R"({"properties": {"q": {"type": "string"}}})") {
  return json::Object{{"name", name}, {"description", name + " does things"}, {"input_schema", json::parse(schema)}};
}

handler::RouteHandlerPtr route_at(const RemoteServerPlugin& plugin, handler::HttpMethod method,
                                  const std::string& path) {
  for (const auto& route : plugin.router()->get_routes()) {
    if (route.method == method && route.path == path) return route.handler;
  }
  return nullptr;
}

std::vector<std::string> route_list(const RemoteServerPlugin& plugin) {
  std::vector<std::string> out;
  for (const auto& route : plugin.router()->get_routes()) {
    out.push_back(std::string(handler::method_name(route.method)) + " " + route.path + " " + route.handler->name());
  }
  return out;
}

TEST(RemoteServerPluginTest, TheIntegrationRoutesAreThereAtOnceAndToolRoutesAfterTheLoad) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  const std::vector<std::string> integration_routes = {
      "POST /integrations _handle_initialize_authorization",
      "GET /integration-exists _handle_user_has_integration",
      "GET /auth-schema auth_schema",
      "POST /integrations/{user_identifier} select_integration",
      "DELETE /integrations/{user_identifier} remove_integration",
      "GET /integrations/{user_identifier} get_integration",
      "GET /success-authorize-callback success_authorize_callback",
  };
  EXPECT_EQ(route_list(*plugin), integration_routes);
  const auto auth_schema = route_at(*plugin, handler::HttpMethod::GET, "/auth-schema");
  EXPECT_TRUE(auth_schema->is_public());
  EXPECT_FALSE(auth_schema->is_excluded_from_mcp());
  EXPECT_TRUE(route_at(*plugin, handler::HttpMethod::GET, "/success-authorize-callback")->is_public());
  EXPECT_FALSE(route_at(*plugin, handler::HttpMethod::POST, "/integrations")->is_public());

  plugin->set_catalogue(json::Object{{"create_issue", tool("GITHUB__CREATE_ISSUE")}, {"search", tool("WEB__SEARCH")}});
  host::runtime::Executor executor(2);
  plugin->start_tool_load(executor);
  EXPECT_TRUE(plugin->ensure_tools_loaded());

  std::vector<std::string> expected = integration_routes;
  expected.push_back("POST /create_issue create_issue");
  expected.push_back("POST /search search");
  EXPECT_EQ(route_list(*plugin), expected);
  EXPECT_EQ(plugin->tool_route_keys(), (std::vector<std::string>{"create_issue", "search"}));
}

TEST(RemoteServerPluginTest, ALoadedCatalogueIsNotFetchedAgainAndAFailedLoadIsRetried) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  plugin->fail_fetches("remote is down");
  {
    host::LogCapture logs;
    EXPECT_FALSE(plugin->ensure_tools_loaded());
    EXPECT_TRUE(logs.contains("❌ Failed to generate tools: remote is down"));
  }
  EXPECT_EQ(plugin->fetches(), 1);

  plugin->set_catalogue(json::Object{{"search", tool("WEB__SEARCH")}});
  EXPECT_TRUE(plugin->ensure_tools_loaded());
  EXPECT_TRUE(plugin->ensure_tools_loaded());
  EXPECT_EQ(plugin->fetches(), 2);

  // An empty fetch changes nothing and says nothing.
  plugin->set_catalogue({});
  host::LogCapture logs;
  ASSERT_TRUE(plugin->generate_tools());
  EXPECT_EQ(plugin->tools().size(), 1U);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(RemoteServerPluginTest, ConcurrentCallersShareOneLoad) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  plugin->set_catalogue(json::Object{{"search", tool("WEB__SEARCH")}});
  plugin->close_gate();
  std::atomic<int> loaded{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { loaded += plugin->ensure_tools_loaded() ? 1 : 0; });
  }
  EXPECT_TRUE(vesk::testing::comes_true([&] { return plugin->fetches() > 0; })) << "no caller fetched the catalogue";
  plugin->open_gate();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(loaded.load(), 4);
  EXPECT_EQ(plugin->fetches(), 1);
}

TEST(RemoteServerPluginTest, RefusedKeysAndBrokenToolsAreSkippedAndTheOthersLoad) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  json::Object catalogue;
  catalogue["Search"] = tool("A__SEARCH");
  catalogue["integrations"] = tool("A__INTEGRATIONS");
  catalogue["auth_schema"] = tool("A__AUTH_SCHEMA");
  catalogue["get_integration"] = tool("A__GET_INTEGRATION");
  catalogue["web-search"] = tool("A__WEB-SEARCH");
  catalogue["broken"] = tool("A__BROKEN", R"({"properties": {"x": {"type": {"no": "way"}}}})");
  catalogue["nameless"] = json::Object{{"description", "no name"}};
  catalogue["list_files"] = tool("A__LIST_FILES");
  catalogue["v2_export"] = tool("A__V2_EXPORT", R"({})");
  plugin->set_catalogue(catalogue);

  host::LogCapture logs;
  EXPECT_TRUE(plugin->ensure_tools_loaded());
  EXPECT_EQ(plugin->tool_route_keys(), (std::vector<std::string>{"list_files", "v2_export"}));
  for (const char* key : {"Search", "integrations", "auth_schema", "get_integration", "web-search", "broken",
                          "nameless"}) {
    SCOPED_TRACE(key);
    bool named = false;
    for (const auto& line : logs.lines()) named = named || line.find(std::string("'") + key + "'") != std::string::npos;
    EXPECT_TRUE(named);
  }
  // The integration route keeps its own function.
  EXPECT_EQ(route_at(*plugin, handler::HttpMethod::POST, "/integrations")->name(), "_handle_initialize_authorization");
  // Every fetched description stays in the catalogue, served or not.
  EXPECT_EQ(plugin->tools().size(), catalogue.size());
}

TEST(RemoteServerPluginTest, AReloadReplacesTheToolRoute) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  plugin->set_catalogue(json::Object{{"search", tool("OLD__SEARCH")}});
  ASSERT_TRUE(plugin->generate_tools());
  const auto first = route_at(*plugin, handler::HttpMethod::POST, "/search");
  plugin->set_catalogue(json::Object{{"search", tool("NEW__SEARCH")}});
  ASSERT_TRUE(plugin->generate_tools());
  const auto second = route_at(*plugin, handler::HttpMethod::POST, "/search");
  EXPECT_NE(first, second);
  EXPECT_EQ(plugin->router()->get_routes().size(), 8U);
  EXPECT_EQ(plugin->tools().at("search").at("name"), json::Value("NEW__SEARCH"));
}

TEST(RemoteServerPluginTest, AToolRouteRunsTheToolByItsFullName) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  json::Object described = tool("GITHUB__CREATE_ISSUE", R"({"properties": {"title": {"type": "string"},
      "body": {"type": "string"}, "draft": {"type": "boolean", "default": false}}, "required": ["title"]})");
  json::Object undescribed = tool("GITHUB__PING", R"({})");
  undescribed.erase("description");
  json::Object empty = tool("GITHUB__EMPTY");
  empty["description"] = "";
  plugin->set_catalogue(json::Object{{"create_issue", described}, {"ping", undescribed}, {"empty", empty}});
  ASSERT_TRUE(plugin->ensure_tools_loaded());

  const auto create = route_at(*plugin, handler::HttpMethod::POST, "/create_issue");
  EXPECT_EQ(create->doc(), "GITHUB__CREATE_ISSUE does things");
  EXPECT_EQ(route_at(*plugin, handler::HttpMethod::POST, "/ping")->doc(), "Remote tool: GITHUB__PING");
  EXPECT_EQ(route_at(*plugin, handler::HttpMethod::POST, "/empty")->doc(), "");
  ASSERT_EQ(route_at(*plugin, handler::HttpMethod::POST, "/ping")->params().size(), 1U);

  ExposedDefaultHeaders headers;
  headers.x_api_key = "key-1";
  handler::RouteArgs args;
  args.add("http_headers", handler::ArgValue::object(headers));
  args.add("request", handler::ArgValue(record::validate(create->params()[1].type->record(),
                                                         json::parse(R"({"title": "Bug", "body": null})"))));
  const auto answer = handler::HttpHandler::wrap_response(create)(args);
  EXPECT_EQ(std::get<handler::JsonAnswer>(answer).content,
            json::parse(R"({"data": {"ran": "GITHUB__CREATE_ISSUE"}, "meta": null})"));

  // Without headers the tool is told so.
  (void)route_at(*plugin, handler::HttpMethod::POST, "/ping")->invoke(handler::RouteArgs{});
  const auto calls = plugin->calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].tool_name, "GITHUB__CREATE_ISSUE");
  EXPECT_EQ(json::Value(calls[0].arguments), json::parse(R"({"title": "Bug", "draft": false})"));
  EXPECT_EQ(calls[0].api_key, "key-1");
  EXPECT_EQ(calls[1].tool_name, "GITHUB__PING");
  EXPECT_TRUE(calls[1].arguments.empty());
  EXPECT_FALSE(calls[1].api_key);
}

TEST(RemoteServerPluginTest, IntegrationRoutesAnswerFailuresAsData) {
  auto plugin = std::make_shared<ScriptedPlugin>();
  const ExposedDefaultHeaders headers;
  EXPECT_EQ(plugin->handle_get_integration("ghost", headers),
            json::parse(R"({"success": false, "error": "No Integration Found"})"));
  EXPECT_EQ(plugin->handle_select_integration("ghost", headers),
            json::parse(R"({"success": false, "error": "no ghost"})"));
  EXPECT_EQ(plugin->handle_remove_integration("ghost", headers), json::parse(R"({"success": true})"));
  EXPECT_EQ(plugin->handle_initialize_authorization(
                Oauth2AuthorizationRequest{"oauth2", "https://app.example.test/done"}, headers),
            json::parse(R"({"url": "https://provider.example.test/authorize"})"));
  EXPECT_THROW((void)plugin->handle_initialize_authorization(
                   Oauth2AuthorizationRequest{"oauth2", "javascript:alert(1)"}, headers),
               host::BadRequestException);
  EXPECT_EQ(plugin->handle_initialize_authorization(CustomConfigurationRequest{"custom", {}}, headers),
            json::parse(R"({"result": null, "success": true})"));
  EXPECT_EQ(plugin->handle_user_has_integration(headers), json::parse(R"({"has_integration": false})"));
}

}  // namespace
}  // namespace vesk::common::remote
