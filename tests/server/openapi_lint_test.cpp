// The OpenAPI document the real executable serves with every plugin it ships,
// the apps of an ACI account included (played by the loopback fake): linted
// with @redocly/cli's recommended rules, where any error fails, and held
// against what the server does. Every operation has a unique id, the MCP tool
// of a route is named by it, and the routes that refuse a caller without a key
// are exactly those whose operation asks for credentials. The lint is skipped
// with a message where node or the linter (npm ci in tests/mcp_conformance)
// is missing.

#include "fakes/comes_true.hpp"
#include "fakes/fake_aci.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/test_http_client.hpp"
#include "handler/mcp/child_process.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json.hpp"
#include "server/executable_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk::server::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAciKey = "aci-lint-key";
constexpr const char* kMasterKey = "lint-master-key";
constexpr const char* kPublicUrl = "https://connectors.example.test";
// Tool routes of the remote apps, registered once their catalogue has loaded.
// (The server has a built-in "github" plugin, so the code-hosting app here is another one.)
constexpr const char* kToolPaths[] = {"/connectors/gitlab/create_issue", "/connectors/gitlab/list_repos",
                                      "/connectors/web_search/search"};

fs::path linter_dir() { return VESK_MCP_CONFORMANCE_DIR; }

json::Object aci_function(const std::string& name, const std::string& input_schema) {
  return json::Object{{"name", name}, {"description", "Runs " + name}, {"input_schema", json::parse(input_schema)}};
}

// Nested records, enumerations, nullable type lists, arrays and defaults: the
// shapes remote catalogues send.
constexpr const char* kCreateIssueSchema = R"({
  "type": "object",
  "properties": {
    "title": {"type": "string", "description": "Issue title"},
    "body": {"type": ["string", "null"]},
    "labels": {"type": "array", "items": {"type": "string"}},
    "repo": {"type": "object", "properties": {"owner": {"type": "string"}, "name": {"type": "string"}},
             "required": ["owner", "name"]},
    "priority": {"type": "integer", "default": 3},
    "state": {"type": "string", "enum": ["open", "closed"]},
    "extra": {}
  },
  "required": ["title", "repo"]
})";

// The executable serving on a free loopback port, with every plugin main()
// registers; built once for the whole executable.
class ServedDocument {
 public:
  static ServedDocument& instance() {
    static ServedDocument served;
    return served;
  }

  ServedDocument(const ServedDocument&) = delete;
  ServedDocument& operator=(const ServedDocument&) = delete;

  ~ServedDocument() {
    if (process_) {
      ::kill(process_->pid(), SIGTERM);
      (void)process_->wait(std::chrono::seconds(30));
      process_.reset();
    }
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  [[nodiscard]] const json::Value& document() const { return document_; }
  [[nodiscard]] const fs::path& directory() const { return directory_; }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] http::Client& client() { return *client_; }

 private:
  ServedDocument() : aci_(kAciKey), client_(vesk::fakes::test_http_client(host::ConfigService({}, false))) {
    std::string pattern = (fs::temp_directory_path() / "vesk-openapi-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;

    aci_.add_app({"GITLAB", "Code hosting", std::nullopt, {"oauth2"}});
    aci_.add_app({"WEB_SEARCH", "Searches the web", std::nullopt, {"no_auth"}});
    aci_.add_function("GITLAB", aci_function("GITLAB__CREATE_ISSUE", kCreateIssueSchema));
    aci_.add_function("GITLAB", aci_function("GITLAB__LIST_REPOS", R"({"type": "object", "properties": {}})"));
    aci_.add_function("WEB_SEARCH",
                      aci_function("WEB_SEARCH__SEARCH",
                                   R"({"properties": {"query": {"type": "string"}}, "required": ["query"]})"));

    process_ = std::make_unique<Process>(VESK_CONNECTORS_BINARY, std::vector<std::string>{"serve", "--port", "0"},
                                         directory_ / "data",
                                         std::vector<std::string>{
                                             "VESK_UPSTREAM_REMAP=" + aci_.remap_entry(),
                                             std::string("REVEZU_API_KEY=") + kAciKey,
                                             std::string("VESK_API_URL=") + kPublicUrl,
                                             std::string("VESK_WHITELISTED_KEYS=") + kMasterKey,
                                         });
    const std::string serving = "Serving on http://127.0.0.1:";
    const bool listening = process_->read_until(
        [&] {
          const auto at = process_->err.find(serving);
          return at != std::string::npos && process_->err.find('\n', at) != std::string::npos;
        },
        vesk::testing::kHangGuard);
    if (!listening) throw std::runtime_error("the server did not start: " + process_->err);
    const auto at = process_->err.find(serving) + serving.size();
    port_ = std::stoi(process_->err.substr(at, process_->err.find_first_not_of("0123456789", at) - at));

    // The remote apps' tool routes join the document once their catalogue loads.
    std::string last_answer;
    const bool complete = vesk::testing::comes_true(
        [&] {
          http::Request request;
          request.url = url("/openapi.json");
          const auto response = client_->perform(request);
          last_answer = response.body;
          if (response.status != 200) return false;
          document_ = json::parse(response.body);
          for (const char* path : kToolPaths) {
            if (!document_.at("paths").as_object().contains(path)) return false;
          }
          return true;
        },
        vesk::testing::kHangGuard, std::chrono::milliseconds(20));
    if (!complete) throw std::runtime_error("the remote tool routes never reached the document: " + last_answer);
  }

  fakes::FakeAci aci_;  // first: it outlives the server that calls it
  std::shared_ptr<http::Client> client_;
  fs::path directory_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  json::Value document_;
};

ServedDocument& served() { return ServedDocument::instance(); }

struct Operation {
  std::string method;
  std::string path;
  const json::Object* fields;
};

std::vector<Operation> operations(const json::Value& document) {
  std::vector<Operation> out;
  for (const auto& [path, item] : document.at("paths").as_object()) {
    for (const auto& [method, operation] : item.as_object()) {
      out.push_back({std::string(method), std::string(path), &operation.as_object()});
    }
  }
  return out;
}

// "/connectors/<plugin>/..." -> "<plugin>".
std::string plugin_of(const std::string& path) {
  const std::string prefix = "/connectors/";
  if (!path.starts_with(prefix)) return {};
  return path.substr(prefix.size(), path.find('/', prefix.size()) - prefix.size());
}

TEST(OpenApiDocumentTest, LintsWithoutErrorsUnderTheRecommendedRules) {
  const auto node = vesk::testing::find_on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed; the OpenAPI lint needs Node.js 20";
  const fs::path cli = linter_dir() / "node_modules" / "@redocly" / "cli" / "bin" / "cli.js";
  if (!fs::exists(cli)) GTEST_SKIP() << "@redocly/cli is not installed: run npm ci in " << linter_dir().string();

  const fs::path file = served().directory() / "openapi.json";
  std::ofstream(file) << json::pretty(served().document());
  vesk::testing::ChildProcess lint({*node, cli.string(), "lint", "--config", (linter_dir() / "redocly.yaml").string(),
                                    "--format", "json", file.string()});
  const auto result = lint.finish(vesk::testing::kHungAfterIdle);
  ASSERT_FALSE(result.out.empty()) << result.err;
  const json::Value report = json::parse(result.out);
  std::string errors;
  for (const auto& problem : report.at("problems").as_array()) {
    if (problem.at("severity") != "error") continue;
    errors += std::string(problem.at("ruleId").as_string()) + " at " +
              std::string(problem.at("location").at(0).at("pointer").as_string()) + ": " +
              std::string(problem.at("message").as_string()) + "\n";
  }
  EXPECT_EQ(report.at("totals").at("errors"), 0) << errors;
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

TEST(OpenApiDocumentTest, NamesTheServerAndEveryPluginIncludingRemoteApps) {
  const json::Value& document = served().document();
  EXPECT_EQ(document.at("servers"), json::parse(std::string(R"([{"url": ")") + kPublicUrl + R"("}])"));
  std::set<std::string> plugins;
  for (const auto& operation : operations(document)) plugins.insert(plugin_of(operation.path));
  for (const char* plugin : {"sql", "google", "google_admin", "ruvika", "twitter", "github", "gitlab", "web_search"}) {
    EXPECT_TRUE(plugins.contains(plugin)) << plugin;
  }
}

TEST(OpenApiDocumentTest, EveryOperationHasAUniqueIdNamedAfterItsPlugin) {
  std::set<std::string> ids;
  for (const auto& operation : operations(served().document())) {
    SCOPED_TRACE(operation.method + " " + operation.path);
    const json::Value* id = operation.fields->if_contains("operationId");
    ASSERT_NE(id, nullptr);
    ASSERT_TRUE(id->is_string());
    const std::string text(id->as_string());
    EXPECT_TRUE(ids.insert(text).second) << "repeated: " << text;
    EXPECT_TRUE(text.starts_with(plugin_of(operation.path) + "_")) << text;
    EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
              std::string::npos)
        << text;
  }
}

// What the document says a route needs is what the route checks: without any
// credentials a route asking for them refuses with 401, a public one does not.
TEST(OpenApiDocumentTest, SecurityRequirementsAreTheChecksTheRoutesMake) {
  const json::Object& schemes = served().document().at("components").at("securitySchemes").as_object();
  std::size_t guarded = 0;
  std::size_t open = 0;
  for (const auto& operation : operations(served().document())) {
    SCOPED_TRACE(operation.method + " " + operation.path);
    const json::Value* security = operation.fields->if_contains("security");
    ASSERT_NE(security, nullptr);
    for (const auto& requirement : security->as_array()) {
      for (const auto& [scheme, scopes] : requirement.as_object()) EXPECT_TRUE(schemes.contains(scheme)) << scheme;
    }
    http::Request request;
    request.method = operation.method;
    for (auto& c : request.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string path = operation.path;
    for (std::size_t at; (at = path.find('{')) != std::string::npos;) {
      path.replace(at, path.find('}', at) - at + 1, "x");
    }
    request.url = served().url(path);
    if (request.method != "GET" && request.method != "DELETE") request.body = http::JsonBody{json::Object{}};
    const auto response = served().client().perform(request);
    const bool needs_credentials = !security->as_array().empty();
    EXPECT_EQ(response.status == 401, needs_credentials) << response.status << " " << response.body;
    ++(needs_credentials ? guarded : open);
  }
  EXPECT_GT(guarded, 0u);
  EXPECT_GT(open, 0u);
}

// An MCP tool made from a route carries the route's operation id as its name;
// the only other tools are each plugin's two integration tools.
TEST(OpenApiDocumentTest, McpToolsAreNamedByTheirOperationIds) {
  std::set<std::string> ids;
  std::set<std::string> plugins;
  for (const auto& operation : operations(served().document())) {
    ids.insert(std::string(operation.fields->at("operationId").as_string()));
    plugins.insert(plugin_of(operation.path));
  }
  for (const auto& plugin : plugins) {
    SCOPED_TRACE(plugin);
    http::Request request;
    request.method = "POST";
    request.url = served().url("/" + plugin + "/mcp");
    request.headers.add("Accept", "application/json, text/event-stream");
    request.headers.add("X-Api-Key", kMasterKey);
    request.body = http::JsonBody{json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}};
    const auto response = served().client().perform(request);
    ASSERT_EQ(response.status, 200) << response.body;
    std::string text = response.body;
    if (const auto data = text.find("data: "); data != std::string::npos) {
      text = text.substr(data + 6);
      text = text.substr(0, text.find('\n'));
    }
    const json::Value answer = json::parse(text);
    std::size_t route_tools = 0;
    for (const auto& tool : answer.at("result").at("tools").as_array()) {
      const std::string name(tool.at("name").as_string());
      const bool integration_tool =
          name == "initiate_" + plugin + "_integration" || name == "check_user_has_" + plugin + "_integration";
      if (integration_tool) continue;
      EXPECT_TRUE(ids.contains(name)) << name;
      ++route_tools;
    }
    EXPECT_GT(route_tools, 0u);
  }
}

}  // namespace
}  // namespace vesk::server::testing
