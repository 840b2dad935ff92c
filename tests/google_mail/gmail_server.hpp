#pragma once
// The real server with the Gmail plugin on a loopback port, the fake Google
// with its Gmail behind every Google host, and callers whose Gmail account is
// linked. One per test executable (or per task-queue mode); each test makes
// its own callers and mailboxes.

#include "../google/linked_account.hpp"
#include "fakes/fake_gmail.hpp"
#include "fakes/fake_google.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/mcp_call.hpp"
#include "fakes/test_http_client.hpp"
#include "google_mail/plugin.hpp"
#include "host/config_service.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json.hpp"
#include "server/connector_server.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "web/server_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vesk::google_mail::testing {

inline constexpr const char* kMasterKey = "gmail-master-key";

struct Caller {
  std::string api_key;
  std::string token;
  std::string email;  // the linked Gmail account; empty when none is linked
};

class GmailServer {
 public:
  // `extra`: further settings (a task broker, a shared cache).
  explicit GmailServer(std::map<std::string, std::string> extra = {}) : gmail_(google_) {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
    std::map<std::string, std::string> settings{
        {"VESK_WORKER_CONCURRENCY", "4"},
        // A waiting caller waits for its task as long as any test waits for anything.
        {"VESK_TASK_RESULT_TIMEOUT", "60"},
        {"VESK_UPSTREAM_REMAP", google_.remap()},
        {"VESK_API_URL", "https://connectors.example.test"},
        {"GOOGLE_CLIENT_ID", google_.client_id()},
        {"GOOGLE_CLIENT_SECRET", google_.client_secret()},
        {"GOOGLE_TOKEN_URI", "https://oauth2.googleapis.com/token"},
    };
    for (auto& [name, value] : extra) settings[name] = value;
    web::ServerSettings web_settings;
    web_settings.threads = 16;
    server_ = std::make_unique<fakes::LoopbackConnectorServer>(
        "gmail", std::move(settings), [](server::PluginList& plugins) { add_google_mail_plugin(plugins); },
        web_settings);
    client_ = vesk::fakes::test_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", google_.remap()}}, false));
  }

  GmailServer(const GmailServer&) = delete;
  GmailServer& operator=(const GmailServer&) = delete;

  [[nodiscard]] fakes::FakeGoogle& google() { return google_; }
  [[nodiscard]] fakes::FakeGmail& gmail() { return gmail_; }
  [[nodiscard]] server::HostServices& services() { return server_->services(); }
  [[nodiscard]] server::ConnectorServer& connector() { return server_->connector(); }

  // A new client and user; with `email`, that user's Gmail account (a fresh
  // Google account) is linked to "google_mail", or to `connector`, with tokens
  // of `scopes` (none: any API passes).
  Caller new_caller(const std::string& email = "", const std::string& connector = "google_mail",
                    const std::vector<std::string>& scopes = {}) {
    const std::string name = "caller-" + std::to_string(++callers_);
    const auto created = services().create_client_service().create_client(name, false);
    const auto user = services().create_user_service().create_user(created.api_key, name + "-user");
    Caller caller{created.api_key, services().create_token_service().create_token(user).token, email};
    if (!email.empty()) {
      google_.add_account({.email = email, .name = email});
      google::testing::link_google_account(services(), google_, created.client.id, user.id, connector, email, scopes);
    }
    return caller;
  }

  [[nodiscard]] std::string url(const std::string& path) const { return server_->url(path); }

  http::Response post(const Caller& caller, const std::string& path, json::Object body = {}) {
    return send(caller, path, http::JsonBody{std::move(body)});
  }

  http::Response post_form(const Caller& caller, const std::string& path, http::MultipartBody form) {
    return send(caller, path, std::move(form));
  }

  // One JSON-RPC call on the plugin's MCP server.
  json::Value rpc(const Caller& caller, const std::string& method, json::Object params) {
    return fakes::mcp_call(*client_, url("/google_mail/mcp"), caller.api_key, caller.token, method, std::move(params));
  }

  // The plugin's route catalogue, in registration order.
  [[nodiscard]] json::Array catalogue() {
    return connector().http_handler().get_plugin_routes(*connector().find_plugin("google_mail"));
  }

  // Requests the fake received at `path` so far.
  [[nodiscard]] std::vector<fakes::RecordedRequest> google_requests(std::string_view path) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : google_.server().requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  http::Response send(const Caller& caller, const std::string& path, http::Body body) {
    http::Request request;
    request.method = "POST";
    request.url = url("/connectors/google_mail" + path);
    request.headers.add("X-Api-Key", caller.api_key);
    if (!caller.token.empty()) request.headers.add("Authorization", "Bearer " + caller.token);
    request.body = std::move(body);
    request.timeout = vesk::testing::kHangGuard;
    return client_->perform(request);
  }

  fakes::FakeGoogle google_;
  fakes::FakeGmail gmail_;
  std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  std::shared_ptr<http::Client> client_;
  std::atomic<int> callers_{0};
};

// The envelope's data of a 200 answer.
inline json::Value data_of(const http::Response& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  if (response.status != 200) return nullptr;
  return response.json().at("data");
}

// The "detail" of an error answer.
inline std::string detail_of(const http::Response& response) {
  try {
    return std::string(response.json().at("detail").as_string());
  } catch (const std::exception&) {
    return response.body;
  }
}

}  // namespace vesk::google_mail::testing
