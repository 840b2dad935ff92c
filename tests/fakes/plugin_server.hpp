#pragma once
// One plugin served end to end for a test executable: the assembled server
// with that plugin alone on loopback, outside hosts remapped to fakes, and
// platform callers (a client, one of its users and a bearer token) made on
// demand, so tests drive the plugin over HTTP exactly as callers do.
//
// Header-only, like the server it wraps: only end-to-end test executables
// link the server.

#include "fakes/hang_guard.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/mcp_call.hpp"
#include "fakes/test_http_client.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vesk::fakes {

// A platform client and one of its users, with a bearer token.
struct PlatformCaller {
  std::string api_key;
  std::string token;
};

class PluginServer {
 public:
  // `settings`: the server's whole configuration (VESK_UPSTREAM_REMAP for the
  // fakes); callers reach the plugin under "/connectors/<plugin>".
  PluginServer(std::string plugin, std::map<std::string, std::string> settings,
               const std::function<void(server::PluginList&)>& add_plugin)
      : plugin_(std::move(plugin)),
        server_(plugin_, std::move(settings), add_plugin),
        client_(vesk::fakes::test_http_client(host::ConfigService({}, false))) {}

  [[nodiscard]] server::HostServices& services() { return server_.services(); }

  // A new client and user, so tests never share stored integrations.
  [[nodiscard]] PlatformCaller new_caller(bool can_get_integrations = false) {
    const std::string name = plugin_ + "-caller-" + std::to_string(++callers_);
    const auto created = services().create_client_service().create_client(name, can_get_integrations);
    const auto user = services().create_user_service().create_user(created.api_key, name + "-user");
    return {created.api_key, services().create_token_service().create_token(user).token};
  }

  // A call of the plugin's route at `path`: as `caller` when given (headers
  // already in `headers` win), anonymously otherwise.
  [[nodiscard]] http::Response call(const std::string& method, const std::string& path,
                                    const std::optional<PlatformCaller>& caller,
                                    std::optional<json::Value> body = std::nullopt, http::Headers headers = {}) {
    http::Request request;
    request.method = method;
    request.url = server_.url("/connectors/" + plugin_ + path);
    request.headers = std::move(headers);
    if (caller) {
      if (!request.headers.contains("X-Api-Key")) request.headers.add("X-Api-Key", caller->api_key);
      if (!request.headers.contains("Authorization")) request.headers.add("Authorization", "Bearer " + caller->token);
    }
    if (body) request.body = http::JsonBody{std::move(*body)};
    request.timeout = vesk::testing::kHangGuard;
    return client_->perform(request);
  }

  // One JSON-RPC call to the plugin's MCP server as `caller`; the answer's message.
  [[nodiscard]] json::Value rpc(const std::string& method, json::Object params, const PlatformCaller& caller) {
    return mcp_call(*client_, server_.url("/" + plugin_ + "/mcp"), caller.api_key, caller.token, method,
                    std::move(params));
  }

  // POST "/integrations" with a configuration form.
  [[nodiscard]] http::Response store_configuration(const PlatformCaller& caller, json::Object configuration) {
    return call("POST", "/integrations", caller,
                json::Object{{"auth_type", "custom"}, {"configuration", std::move(configuration)}});
  }

 private:
  std::string plugin_;
  LoopbackConnectorServer server_;
  std::shared_ptr<http::Client> client_;
  std::atomic<int> callers_{0};
};

// The JSON body of an answer (a test failure and null when it is not JSON).
[[nodiscard]] inline json::Value body_of(const http::Response& response) {
  try {
    return response.json();
  } catch (const json::ParseError&) {
    ADD_FAILURE() << "not JSON: " << response.body;
    return nullptr;
  }
}

// The "data" of an answer that must be a 200.
[[nodiscard]] inline json::Value data_of(const http::Response& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  const json::Value body = body_of(response);
  return body.is_object() && body.as_object().contains("data") ? body.at("data") : json::Value(nullptr);
}

// The "detail" of an error answer, as text (a list of validation errors as JSON).
[[nodiscard]] inline std::string detail_of(const http::Response& response) {
  const json::Value body = body_of(response);
  const json::Value* detail = body.is_object() ? body.as_object().if_contains("detail") : nullptr;
  if (detail == nullptr) return {};
  return detail->is_string() ? std::string(detail->as_string()) : json::dump(*detail);
}

}  // namespace vesk::fakes
