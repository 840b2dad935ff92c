#pragma once
// The real server on a loopback port with Google plugins, a fake Google behind
// every Google host, and a browser-like client that reaches both under their
// public names. One per test executable; each test makes its own callers.

#include "fakes/fake_google.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/mcp_call.hpp"
#include "fakes/test_http_client.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "web/server_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vesk::google::testing {

inline constexpr const char* kApiUrl = "https://connectors.example.test";
inline constexpr const char* kMasterKey = "google-master-key";
inline constexpr const char* kDelegatedAdmin = "admin@example.com";

struct Caller {
  std::string api_key;
  std::string token;
  std::string client_id;
  std::string user_id;
};

class GoogleServer {
 public:
  // `more_settings` are added to (or replace) the server's settings below.
  explicit GoogleServer(const std::function<void(server::PluginList&)>& add_plugins,
                        const std::map<std::string, std::string>& more_settings = {}) {
    // The key check and the Google routers read the master keys at every call.
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
    google_.add_account({.email = "ada@example.com", .name = "Ada Lovelace", .given_name = "Ada",
                         .family_name = "Lovelace"});
    web::ServerSettings settings;
    settings.threads = 16;
    std::map<std::string, std::string> all_settings{
        {"VESK_WORKER_CONCURRENCY", "4"},
        {"VESK_UPSTREAM_REMAP", google_.remap()},
        {"VESK_API_URL", kApiUrl},
        {"GOOGLE_CLIENT_ID", google_.client_id()},
        {"GOOGLE_CLIENT_SECRET", google_.client_secret()},
        {"GOOGLE_TOKEN_URI", "https://oauth2.googleapis.com/token"},
        // Blanks around both, as a hand-edited .env would have them.
        {"GOOGLE_SERVICE_ACCOUNT_CREDENTIAL", "\n  " + google_.service_account_key_json() + "\n"},
        {"GOOGLE_SERVICE_ACCOUNT_SUBJECT", std::string(" ") + kDelegatedAdmin + " "},
    };
    for (const auto& [name, value] : more_settings) all_settings[name] = value;
    server_ =
        std::make_unique<fakes::LoopbackConnectorServer>("google", std::move(all_settings), add_plugins, settings);
    const int port = server_->port();
    browser_ = vesk::fakes::test_http_client(host::ConfigService(
        {{"VESK_UPSTREAM_REMAP",
          google_.remap() + ",connectors.example.test=http://127.0.0.1:" + std::to_string(port)}},
        false));
  }

  GoogleServer(const GoogleServer&) = delete;
  GoogleServer& operator=(const GoogleServer&) = delete;

  [[nodiscard]] fakes::FakeGoogle& google() { return google_; }
  [[nodiscard]] server::HostServices& services() { return server_->services(); }

  // A client of its own and one user of it.
  Caller new_caller(const std::string& name, bool can_get_integrations = false) {
    const auto created = services().create_client_service().create_client(name, can_get_integrations);
    const auto user = services().create_user_service().create_user(created.api_key, name + "-user");
    return {created.api_key, services().create_token_service().create_token(user).token, created.client.id, user.id};
  }

  // A request to `plugin`'s route at `path` as `caller` (null: no credentials).
  http::Response call(const std::string& method, const std::string& plugin, const std::string& path,
                      const Caller* caller, std::optional<json::Value> body = std::nullopt,
                      const http::Headers& extra = {}) {
    http::Request request;
    request.method = method;
    request.url = std::string(kApiUrl) + "/connectors/" + plugin + path;
    if (caller != nullptr) {
      request.headers.add("X-Api-Key", caller->api_key);
      if (!caller->token.empty()) request.headers.add("Authorization", "Bearer " + caller->token);
    }
    for (const auto& [name, value] : extra) request.headers.set(name, value);
    if (body) request.body = http::JsonBody{std::move(*body)};
    return browser_->perform(request);
  }

  // A POST of a multipart form (routes whose record holds an upload).
  http::Response call_form(const std::string& plugin, const std::string& path, const Caller& caller,
                           http::MultipartBody form) {
    http::Request request;
    request.method = "POST";
    request.url = std::string(kApiUrl) + "/connectors/" + plugin + path;
    request.headers.add("X-Api-Key", caller.api_key);
    request.headers.add("Authorization", "Bearer " + caller.token);
    request.body = std::move(form);
    return browser_->perform(request);
  }

  // One JSON-RPC call to `plugin`'s MCP server as `caller`: the JSON-RPC answer.
  json::Value rpc(const std::string& plugin, const std::string& method, json::Object params, const Caller& caller) {
    return fakes::mcp_call(*browser_, std::string(kApiUrl) + "/" + plugin + "/mcp", caller.api_key, caller.token,
                           method, std::move(params));
  }

  // One browser hop: GET without following redirects.
  http::Response visit(const std::string& url) { return browser_->perform(http::Request{.url = url}); }

  // Requests the fake received at `path` so far.
  [[nodiscard]] std::vector<fakes::RecordedRequest> google_requests(std::string_view path) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : google_.server().requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  fakes::FakeGoogle google_;
  std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  std::shared_ptr<http::Client> browser_;
};

// The envelope's data of a 200 answer.
inline json::Value data_of(const http::Response& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  if (response.status != 200) return nullptr;
  return response.json().at("data");
}

}  // namespace vesk::google::testing
