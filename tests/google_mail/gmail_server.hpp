#pragma once
// The real server with the Gmail plugin on a loopback port, the fake Google
// with its Gmail behind every Google host, and callers whose Gmail account is
// linked. One per test executable (or per task-queue mode); each test makes
// its own callers and mailboxes.

#include "fakes/fake_gmail.hpp"
#include "fakes/fake_google.hpp"
#include "google/auth/auth_string.hpp"
#include "google_mail/plugin.hpp"
#include "handler/interface.hpp"
#include "host/config_service.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json.hpp"
#include "server/connector_server.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "web/http_server.hpp"
#include "web/server_settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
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
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-gmail-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    std::map<std::string, std::string> settings{
        {"VESK_DATA_DIR", directory_.string()},
        {"VESK_WORKER_CONCURRENCY", "4"},
        {"VESK_TASK_RESULT_TIMEOUT", "20"},
        {"VESK_UPSTREAM_REMAP", google_.remap()},
        {"VESK_API_URL", "https://connectors.example.test"},
        {"GOOGLE_CLIENT_ID", google_.client_id()},
        {"GOOGLE_CLIENT_SECRET", google_.client_secret()},
        {"GOOGLE_TOKEN_URI", "https://oauth2.googleapis.com/token"},
    };
    for (auto& [name, value] : extra) settings[name] = value;
    services_ = std::make_unique<server::HostServices>(
        std::make_shared<const host::ConfigService>(std::move(settings), false));
    server::PluginList plugins;
    add_google_mail_plugin(plugins);
    server_ = std::make_unique<server::ConnectorServer>(*services_, plugins);
    web::ServerSettings web_settings;
    web_settings.threads = 16;
    http_ = std::make_unique<web::HttpServer>(server_->app(), web_settings, services_->shared_executor());
    port_ = http_->start("127.0.0.1", 0);
    client_ = http::make_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", google_.remap()}}, false));
  }

  ~GmailServer() {
    http_->stop();
    http_.reset();
    server_.reset();
    services_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  GmailServer(const GmailServer&) = delete;
  GmailServer& operator=(const GmailServer&) = delete;

  [[nodiscard]] fakes::FakeGoogle& google() { return google_; }
  [[nodiscard]] fakes::FakeGmail& gmail() { return gmail_; }
  [[nodiscard]] server::HostServices& services() { return *services_; }
  [[nodiscard]] server::ConnectorServer& connector() { return *server_; }

  // A new client and user; with `email`, that user's Gmail account (a fresh
  // Google account) is linked to "google_mail", or to `connector`, with tokens
  // of `scopes` (none: any API passes).
  Caller new_caller(const std::string& email = "", const std::string& connector = "google_mail",
                    const std::vector<std::string>& scopes = {}) {
    const std::string name = "caller-" + std::to_string(++callers_);
    const auto created = services_->create_client_service().create_client(name, false);
    const auto user = services_->create_user_service().create_user(created.api_key, name + "-user");
    Caller caller{created.api_key, services_->create_token_service().create_token(user).token, email};
    if (!email.empty()) {
      google_.add_account({.email = email, .name = email});
      host::store::ThirdPartyIntegrationAuth record;
      record.client_id = created.client.id;
      record.user_id = user.id;
      record.connector = connector;
      record.user_identifier = email;
      record.auth_string = google::auth::write_auth_string(
          google_.issue_access_token(email, scopes), google_.issue_refresh_token(email, scopes), std::nullopt);
      record.selected = true;
      (void)services_->integrations().create_integration(record);
    }
    return caller;
  }

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  http::Response post(const Caller& caller, const std::string& path, json::Object body = {}) {
    return send(caller, path, http::JsonBody{std::move(body)});
  }

  http::Response post_form(const Caller& caller, const std::string& path, http::MultipartBody form) {
    return send(caller, path, std::move(form));
  }

  // One JSON-RPC call on the plugin's MCP server.
  json::Value rpc(const Caller& caller, const std::string& method, json::Object params) {
    http::Request request;
    request.method = "POST";
    request.url = url("/google_mail/mcp");
    request.headers.add("Accept", "application/json, text/event-stream");
    request.headers.add("X-Api-Key", caller.api_key);
    request.headers.add("Authorization", "Bearer " + caller.token);
    request.body = http::JsonBody{
        json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}}};
    request.timeout = std::chrono::seconds(60);
    const http::Response response = client_->perform(request);
    EXPECT_EQ(response.status, 200) << response.body;
    std::string text = response.body;
    if (const auto data = text.find("data: "); data != std::string::npos) {
      text = text.substr(data + 6);
      text = text.substr(0, text.find('\n'));
    }
    return json::parse(text);
  }

  // The plugin's route catalogue, in registration order.
  [[nodiscard]] json::Array catalogue() const {
    return server_->http_handler().get_plugin_routes(*server_->find_plugin("google_mail"));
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
    request.timeout = std::chrono::seconds(60);
    return client_->perform(request);
  }

  fakes::FakeGoogle google_;
  fakes::FakeGmail gmail_;
  std::filesystem::path directory_;
  std::unique_ptr<server::HostServices> services_;
  std::unique_ptr<server::ConnectorServer> server_;
  std::unique_ptr<web::HttpServer> http_;
  std::shared_ptr<http::Client> client_;
  int port_ = 0;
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
