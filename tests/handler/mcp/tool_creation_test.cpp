#include "common/remote/plugin.hpp"
#include "handler/mcp/mcp_generator.hpp"
#include "handler/mcp/mcp_web_app_handler.hpp"
#include "handler/web/remote_tools.hpp"
#include "host/config_service.hpp"
#include "host/logging.hpp"
#include "host/runtime/executor.hpp"
#include "mcp_protocol/server.hpp"
#include "mcp_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace vesk::handler::mcp {
namespace {

using testing::DemoPlugin;
using testing::RpcClient;
using testing::SearchRequest;

record::RecordTypePtr record_of(std::string name, std::vector<record::FieldSpec> fields) {
  record::RecordBuilder builder(std::move(name));
  for (auto& field : fields) builder.field(std::move(field));
  return builder.build();
}

const record::FieldOptions kOptional{.default_value = json::Value(nullptr)};

// A route taking one run-time record (and the caller headers) that answers what it got.
RouteHandlerPtr record_route(std::string name, const record::RecordTypePtr& type, std::string doc = "Does it.") {
  return make_route(
      std::move(name), std::move(doc),
      [](const record::DynamicRecord& request, const ExposedDefaultHeaders&) { return request.to_json(); },
      {ParamDecl{"request", std::nullopt, record::Type::record(type)}, param("headers")});
}

// A plugin whose routes show every way a route can or cannot become a tool.
class FilesPlugin : public Plugin {
 public:
  FilesPlugin() : Plugin({"files", "1", "Files.", ""}, std::make_shared<Router>()) {
    Router& r = *router();
    const auto inner_with_file = record_of("InnerWithFile", {{"file", record::Type::input_file()}});
    auto noop = [](const ExposedDefaultHeaders&) { return json::Value(nullptr); };
    (void)r.post("/integrations")(make_route("start", "", noop, {param("headers")}));
    (void)r.get("/integrations/{user_identifier}")(make_route(
        "get_one", "", [](const std::string&) { return json::Value(nullptr); }, {param("user_identifier")}));
    (void)r.get("/integration-exists")(make_route("exists", "", noop, {param("headers")}));
    (void)r.get("/success-authorize-callback/")(make_route("callback", "", noop, {param("headers")}));
    (void)r.post("/search")(make_route(
        "search", "Search files.",
        [](const SearchRequest& request, const ExposedDefaultHeaders&) { return json::Value(request.query); },
        {param("request"), param("headers")}));
    (void)r.post("/integrationsx/list")(record_route("list_integrations", record_of("ListRequest", {})));
    (void)r.post("/hidden")(exclude_from_mcp(record_route("hidden", record_of("HiddenRequest", {}))));
    (void)r.post("/upload")(record_route(
        "upload", record_of("UploadRequest", {{"title", record::Type::str()}, {"file", record::Type::input_file()}})));
    (void)r.post("/upload-optional")(record_route(
        "upload_optional",
        record_of("OptionalUpload", {{"title", record::Type::str()},
                                     {"file", record::Type::optional(record::Type::input_file()), kOptional},
                                     {"note", record::Type::str(), {.default_value = "n"}}})));
    (void)r.post("/files")(record_route(
        "upload_many", record_of("ManyRequest", {{"files", record::Type::list(record::Type::input_file())}})));
    (void)r.post("/nested")(record_route(
        "nested_upload", record_of("NestedRequest", {{"inner", record::Type::record(inner_with_file)}})));
    (void)r.post("/deep")(record_route(
        "deep_upload",
        record_of("DeepRequest",
                  {{"items", record::Type::list(record::Type::optional(record::Type::record(inner_with_file)))}})));
    (void)r.get("/by-name/{name}")(make_route(
        "by_name", "", [](const std::string& name) { return json::Value(name); }, {param("name")}));
    (void)r.post("/plain")(record_route("plain", record_of("PlainRequest", {}), ""));
  }
};

class ToolCreationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& generated = generator_.generate_mcp_servers({"files", "demo"});
    handler_ = std::make_unique<McpWebAppHandler>(app_, generated.mcps, generated.mcp_apps);
  }

  std::shared_ptr<mcp_protocol::Server> server(const std::string& name) { return *generator_.generated().mcps.find(name); }

  McpGenerator generator_{mcp_sign_in::McpSettings{}};
  std::shared_ptr<web::App> app_ = std::make_shared<web::App>();
  std::unique_ptr<McpWebAppHandler> handler_;
  host::LogCapture logs_;
};

TEST_F(ToolCreationTest, RoutesBecomeToolsUnlessExcludedMarkedOrIncompatible) {
  FilesPlugin plugin;
  handler_->initialize_plugin(plugin);

  EXPECT_EQ(RpcClient(app_, "/files/mcp").tool_names(),
            (std::vector<std::string>{"files_search", "files_list_integrations", "files_upload_optional",
                                      "files_deep_upload", "files_plain"}));
  for (const char* skipped : {"hidden", "upload", "upload_many", "nested_upload"}) {
    SCOPED_TRACE(skipped);
    EXPECT_TRUE(logs_.contains(std::string("Skipping handler ") + skipped + " from MCP - not compatible"));
  }
  EXPECT_TRUE(logs_.contains("Failed to create tool files_by_name: "));
  EXPECT_TRUE(logs_.contains("Setting up MCP for plugin files: /files/mcp"));
  EXPECT_TRUE(logs_.contains("Registered tool: files_plain"));
  for (const char* silent : {"start", "get_one", "exists", "callback"}) {
    for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(std::string("_") + silent), std::string::npos) << line;
  }
}

TEST_F(ToolCreationTest, ToolsShowOnlyTheirRecordArgumentsAndFilteredCopies) {
  FilesPlugin plugin;
  handler_->initialize_plugin(plugin);
  const auto tools = server("files")->tools();

  const auto& search = *tools[0];
  EXPECT_EQ(search.description, "Search files.");
  EXPECT_EQ(search.input_schema.at("required"), json::Array{"request"});
  EXPECT_EQ(search.input_schema.at("properties").as_object().size(), 1U);  // the headers are not an argument
  EXPECT_EQ(search.input_schema.at("properties").at("request").at("$ref"), "#/$defs/SearchRequest");

  const auto& filtered = *tools[2];
  EXPECT_EQ(filtered.input_schema.at("properties").at("request").at("$ref"), "#/$defs/OptionalUploadMcpFiltered");
  const auto& defs = filtered.input_schema.at("$defs").at("OptionalUploadMcpFiltered").at("properties").as_object();
  EXPECT_TRUE(defs.contains("title"));
  EXPECT_TRUE(defs.contains("note"));
  EXPECT_FALSE(defs.contains("file"));

  EXPECT_FALSE(tools[4]->description.has_value());
}

TEST_F(ToolCreationTest, RecordWithoutUnsupportedFieldsIsUsedAsItIs) {
  const auto type = record::Type::record(SearchRequest::record_type().shared_from_this());
  EXPECT_EQ(McpWebAppHandler::process_record_model_for_mcp(type), type);
  for (const auto& [kind, excluded] : std::vector<std::pair<record::Type, bool>>{
           {record::Type::input_file(), true},
           {record::Type::optional(record::Type::list(record::Type::bytes())), true},
           {record::Type::map(record::Type::str(), record::Type::opaque("module")), true},
           {record::Type::opaque("object"), true},
           {record::Type::str(), false},
           {record::Type::record(SearchRequest::record_type().shared_from_this()), false}}) {
    SCOPED_TRACE(kind.display_name());
    EXPECT_EQ(McpWebAppHandler::is_excluded_mcp_request_field(kind), excluded);
  }
}

TEST_F(ToolCreationTest, IntegrationToolsComeFirstAndIntegrationRoutesAreNoTools) {
  DemoPlugin plugin;
  handler_->initialize_plugin(plugin);
  EXPECT_EQ(RpcClient(app_, "/demo/mcp").tool_names(),
            (std::vector<std::string>{"initiate_demo_integration", "check_user_has_demo_integration", "demo_search",
                                      "demo_status"}));
}

TEST_F(ToolCreationTest, TwoRouteFunctionsOfOneNameRefuseToStartNamingBothRoutes) {
  FilesPlugin plugin;
  (void)plugin.router()->get("/search-again")(make_route(
      "search", "Another search.", [](const SearchRequest&) { return json::Value(nullptr); }, {param("request")}));
  try {
    handler_->initialize_plugin(plugin);
    FAIL() << "expected a refusal";
  } catch (const std::exception& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("files_search"), std::string::npos) << message;
    EXPECT_NE(message.find("POST /search"), std::string::npos) << message;
    EXPECT_NE(message.find("GET /search-again"), std::string::npos) << message;
  }
}

TEST_F(ToolCreationTest, OneFunctionUnderTwoRoutesIsOneTool) {
  FilesPlugin plugin;
  const auto shared = record_route("twice", record_of("TwiceRequest", {}));
  (void)plugin.router()->route("/twice", {HttpMethod::GET, HttpMethod::POST})(shared);
  handler_->initialize_plugin(plugin);
  const auto names = RpcClient(app_, "/files/mcp").tool_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "files_twice"), 1);
}

TEST_F(ToolCreationTest, PluginWithoutMcpApplicationFailsAfterTheSetUpLine) {
  FilesPlugin plugin;
  McpWebAppHandler handler(app_, {}, {});
  EXPECT_THROW(handler.initialize_plugin(plugin), std::out_of_range);
  EXPECT_TRUE(logs_.contains("Setting up MCP for plugin files: /files/mcp"));
  EXPECT_TRUE(app_->routes().empty());
}

// A plugin whose tool routes arrive when its catalogue loads.
class RemotePlugin : public Plugin, public RemoteToolsPlugin {
 public:
  explicit RemotePlugin(bool loads) : Plugin({"remote", "1", "", ""}, std::make_shared<Router>()), loads_(loads) {}
  RemoteToolsPlugin* remote_tools() override { return this; }
  bool ensure_tools_loaded() override {
    if (!loads_) return false;
    (void)router()->post("/remote_tool")(record_route("remote_tool", record_of("RemoteArgs", {})));
    return true;
  }

 private:
  bool loads_;
};

TEST(RemoteToolsTest, ToolsAppearOnceTheCatalogueLoadsOrNeverWhenItFails) {
  for (const bool loads : {true, false}) {
    SCOPED_TRACE(loads ? "loads" : "fails");
    host::LogCapture logs;
    McpGenerator generator(mcp_sign_in::McpSettings{});
    const auto& generated = generator.generate_mcp_servers({"remote"});
    auto app = std::make_shared<web::App>();
    RemotePlugin plugin(loads);
    {
      McpWebAppHandler handler(app, generated.mcps, generated.mcp_apps,
                               {.executor = std::make_shared<host::runtime::Executor>(1)});
      handler.initialize_plugin(plugin);
    }  // the handler waits for its deferred work
    const auto names = RpcClient(app, "/remote/mcp").tool_names();
    if (loads) {
      EXPECT_EQ(names, std::vector<std::string>{"remote_remote_tool"});
    } else {
      EXPECT_TRUE(names.empty());
      EXPECT_TRUE(logs.contains("root|error|Failed to load tools for remote"));
    }
  }
}

// A remote catalogue of one tool; every account counts as linked.
class CataloguePlugin final : public common::remote::RemoteServerPlugin {
 public:
  CataloguePlugin() : RemoteServerPlugin({"catalogue", "1", "", ""}, std::make_shared<Router>()) {}

  json::Object fetch_tools() override {
    return json::Object{{"lookup", json::parse(R"({"name": "lookup", "description": "Looks a word up.",
        "input_schema": {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"]}})")}};
  }
  json::Value execute_tool(const std::string& tool_name, const json::Object& arguments,
                           const common::Caller*) override {
    return json::Object{{"ran", tool_name}, {"arguments", arguments}};
  }
  json::Value initialize_authorization(const std::string&, const common::Caller&) override {
    return "https://provider.example/authorize";
  }
  json::Value initialize_custom_configuration(const json::Object&, const common::Caller&) override {
    return nullptr;
  }
  std::string success_authorize_callback(const json::Object&) override { return ""; }
  void remove_integration(const std::string&, const common::Caller&) override {}
  bool user_has_integration(const common::Caller&) override { return true; }
  void select_integration(const std::string&, const common::Caller&) override {}
  json::Value get_integration(const std::string&, const common::Caller&) override { return nullptr; }
};

TEST(RemoteToolsTest, CataloguePluginGetsIntegrationToolsItsSchemaRouteAndItsCatalogue) {
  McpGenerator generator(mcp_sign_in::McpSettings{});
  const auto& generated = generator.generate_mcp_servers({"catalogue"});
  auto app = std::make_shared<web::App>();
  CataloguePlugin plugin;
  {
    McpWebAppHandler handler(app, generated.mcps, generated.mcp_apps,
                             {.executor = std::make_shared<host::runtime::Executor>(1)});
    handler.initialize_plugin(plugin);
  }
  const RpcClient rpc(app, "/catalogue/mcp");
  EXPECT_EQ(rpc.tool_names(), (std::vector<std::string>{"initiate_catalogue_integration",
                                                        "check_user_has_catalogue_integration",
                                                        "catalogue_auth_schema", "catalogue_lookup"}));
  EXPECT_EQ(rpc.tool_value("check_user_has_catalogue_integration", {}), true);
  const auto lookup = (*generated.mcps.find("catalogue"))->find_tool("catalogue_lookup");
  ASSERT_NE(lookup, nullptr);
  EXPECT_EQ(lookup->description, "Looks a word up.");
  const auto& properties = lookup->input_schema.at("properties").as_object();
  ASSERT_EQ(properties.size(), 1U);
  const std::string argument(properties.begin()->key());
  EXPECT_EQ(json::dump(rpc.tool_value("catalogue_lookup", {{argument, json::Object{{"q", "word"}}}}).at("data")),
            R"({"ran":"lookup","arguments":{"q":"word"}})");
}

// Gives a token to everyone; enough to see which servers share it.
class OpenProvider final : public mcp_protocol::AuthProvider {
 public:
  std::shared_ptr<mcp_protocol::AccessToken> authenticate(web::Request&) override {
    return std::make_shared<mcp_protocol::AccessToken>();
  }
};

TEST(McpGeneratorTest, OneNamedServerPerPluginAndACentralServerOnlyWithAProvider) {
  McpGenerator plain(mcp_sign_in::McpSettings{});
  const auto& generated = plain.generate_mcp_servers({"github", "google_drive"});
  ASSERT_EQ(generated.mcps.size(), 2U);
  EXPECT_EQ(generated.mcps.entries()[0].first, "github");
  EXPECT_EQ(generated.mcps.entries()[0].second->name(), "vesk_github");
  EXPECT_EQ(generated.mcps.entries()[1].second->name(), "vesk_google_drive");
  EXPECT_EQ(generated.mcp_apps.size(), 2U);
  EXPECT_EQ(generated.oauth_app, nullptr);
  EXPECT_EQ(generated.mcps.entries()[0].second->auth_provider(), nullptr);

  auto provider = std::make_shared<OpenProvider>();
  McpGenerator signed_in(mcp_sign_in::McpSettings{}, provider);
  const auto& with_provider = signed_in.generate_mcp_servers({"github", "github"}, "acme");
  EXPECT_NE(with_provider.oauth_app, nullptr);
  EXPECT_EQ(signed_in.oauth_mcp()->name(), "acme_oauth");
  ASSERT_EQ(with_provider.mcps.size(), 1U);
  EXPECT_EQ(with_provider.mcps.entries()[0].second->name(), "acme_github");
  EXPECT_EQ(with_provider.mcps.entries()[0].second->auth_provider(), provider);
  EXPECT_THROW((void)signed_in.generate_mcp_servers({""}), std::invalid_argument);
}

TEST(McpSettingsTest, GoogleSignInNeedsBothSettingsAndTheBaseUrlHasADefault) {
  const host::ConfigService only_id({{"GOOGLE_CLIENT_ID", "id"}, {"VESK_API_URL", ""}}, false);
  const auto settings = mcp_sign_in::McpSettings::from_config(only_id);
  EXPECT_FALSE(settings.google_sign_in_configured());
  EXPECT_EQ(settings.public_base_url, mcp_sign_in::McpSettings::kDefaultPublicBaseUrl);
  const host::ConfigService both({{"GOOGLE_CLIENT_ID", "id"}, {"GOOGLE_CLIENT_SECRET", "s"}}, false);
  EXPECT_TRUE(mcp_sign_in::McpSettings::from_config(both).google_sign_in_configured());
}

}  // namespace
}  // namespace vesk::handler::mcp
