#pragma once
// Shared pieces of the MCP handler tests: a request record, an API-key check
// that knows one client key, an integration plugin whose routes and answers
// the tests choose, and a JSON-RPC client over an application in process.

#include "common/link_schemes/schemes.hpp"
#include "common/plugin.hpp"
#include "handler/api_key/api_key.hpp"
#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/model.hpp"
#include "handler/router.hpp"
#include "json/json.hpp"
#include "record/typed_record.hpp"
#include "web/app.hpp"
#include "web/in_process_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::handler::mcp::testing {

inline constexpr const char* kClientKey = "client-key-1";

struct SearchRequest : BaseRequestModel {
  std::string query;
  std::int64_t limit = 10;

  static const record::RecordType& record_type() {
    static const auto type = record::Record<SearchRequest>("SearchRequest")
                                 .description("What to search for.")
                                 .base<BaseRequestModel>()
                                 .field(&SearchRequest::query, "query", {.description = "Words to look for."})
                                 .field(&SearchRequest::limit, "limit", {.default_value = 10, .ge = 1})
                                 .build();
    return *type;
  }
};

// Knows exactly one client key, and counts how often a key is looked up.
class OneKeyValidator final : public ApiKeyValidator {
 public:
  std::optional<host::identity::ClientModel> find_client(std::string_view api_key) const override {
    ++lookups;
    if (api_key != kClientKey) return std::nullopt;
    return host::identity::ClientModel{.id = "client-1", .name = "one"};
  }
  mutable std::atomic<int> lookups{0};
};

inline std::shared_ptr<const AuthenticationSchema> api_key_schema(
    std::shared_ptr<const OneKeyValidator> keys = std::make_shared<OneKeyValidator>()) {
  return std::make_shared<ApiKeyAuthenticationSchema>(std::move(keys));
}

// The caller headers a route saw, as the answer's data.
inline json::Object headers_json(const ExposedDefaultHeaders& headers) {
  json::Object out;
  out["x_api_key"] = headers.x_api_key;
  out["authorization"] = headers.authorization ? json::Value(*headers.authorization) : json::Value(nullptr);
  // The client the serving side's key check found, handed on with the headers.
  out["verified_client"] = headers.verified_client ? json::Value(headers.verified_client->client.id) : json::Value(nullptr);
  return out;
}

// An integration plugin with a search route; the schemes and the outcome of
// its operations are the test's to choose.
class DemoPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  explicit DemoPlugin(std::string name = "demo",
                      std::vector<common::link_schemes::PluginAuthenticationScheme> schemes = {
                          common::link_schemes::OAuth2AuthenticationScheme()},
                      std::shared_ptr<Router> routes = std::make_shared<Router>())
      : ThirdPartyIntegrationPlugin({std::move(name), "1.0", "Demo.", ""}, std::move(routes)),
        schemes_(std::move(schemes)) {
    (void)router()->post("/search")(make_route(
        "search", "Search the demo service.",
        [this](const SearchRequest& request, const ExposedDefaultHeaders& headers) {
          ++search_calls;
          return std::make_pair(json::Value(json::Object{{"query", request.query},
                                                         {"limit", request.limit},
                                                         {"seenHeaders", headers_json(headers)}}),
                                json::Value(json::Object{{"page", 1}}));
        },
        {param("request"), param("headers")}));
    (void)router()->get("/status")(mark_public(make_route(
        "status", "", [](const ExposedDefaultHeaders& headers) { return json::Value(headers_json(headers)); },
        {param("headers")})));
  }

  common::link_schemes::PluginAuthenticationSchemeResponse available_auth_schemes() const override {
    return {schemes_};
  }
  std::optional<std::string> initialize_authorization(const std::string& callback_url,
                                                      const common::Caller& caller) override {
    if (fail_with) fail_with();
    seen_headers = headers_json(caller.headers());
    return "https://provider.example/authorize?redirect=" + callback_url;
  }
  json::Value initialize_custom_configuration(const json::Object& configuration,
                                              const common::Caller& caller) override {
    if (fail_with) fail_with();
    seen_headers = headers_json(caller.headers());
    return configuration;
  }
  std::string success_authorize_callback(const json::Object&) override { return ""; }
  std::optional<bool> user_has_integration(const common::Caller& caller) override {
    seen_headers = headers_json(caller.headers());
    return caller.headers().x_api_key == kClientKey;
  }

  std::vector<common::link_schemes::PluginAuthenticationScheme> schemes_;
  std::function<void()> fail_with;
  json::Object seen_headers;
  std::atomic<int> search_calls = 0;
};

// JSON-RPC over an application in process, with the headers a client sends.
class RpcClient {
 public:
  RpcClient(std::shared_ptr<const web::App> app, std::string path) : client_(std::move(app)), path_(std::move(path)) {}

  [[nodiscard]] json::Value call(std::string_view method, json::Object params = {},
                                 const web::Headers& extra_headers = {}) const {
    json::Object message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
    web::Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    for (const auto& [name, value] : extra_headers) headers.add(name, value);
    const auto response = client_.post(path_, json::dump(message), headers);
    EXPECT_EQ(response.status, 200) << response.body;
    return response.json_body();
  }

  // The result of tools/call (content, isError, ...).
  [[nodiscard]] json::Object call_tool(std::string_view name, json::Object arguments,
                                       const web::Headers& headers = {}) const {
    const auto answer = call("tools/call", {{"name", name}, {"arguments", std::move(arguments)}}, headers);
    EXPECT_TRUE(answer.as_object().contains("result")) << json::dump(answer);
    return answer.at("result").as_object();
  }

  // The tool's result value, parsed from its text content.
  [[nodiscard]] json::Value tool_value(std::string_view name, json::Object arguments,
                                       const web::Headers& headers = {}) const {
    const auto result = call_tool(name, std::move(arguments), headers);
    EXPECT_EQ(result.at("isError"), false) << json::dump(result);
    return json::parse(result.at("content").at(0).at("text").as_string());
  }

  [[nodiscard]] std::vector<std::string> tool_names() const {
    std::vector<std::string> names;
    const auto listed = call("tools/list");
    for (const auto& tool : listed.at("result").at("tools").as_array()) {
      names.emplace_back(tool.at("name").as_string());
    }
    return names;
  }

 private:
  web::InProcessClient client_;
  std::string path_;
};

}  // namespace vesk::handler::mcp::testing
