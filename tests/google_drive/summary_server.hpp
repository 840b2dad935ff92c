#pragma once
// The real server with the Drive plugin over a fresh fake Google Drive, plus a
// loopback receiver for result webhooks. Extra settings choose the task queue
// (local by default; a Redis broker and cache for the worker tests).

#include "fakes/fake_google.hpp"
#include "fakes/fake_google_drive.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/test_http_client.hpp"
#include "google/credentials/auth_string.hpp"
#include "google_drive/plugin.hpp"
#include "host/config_service.hpp"
#include "host/queue/task_runner.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/json.hpp"
#include "server/host_services.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace vesk::google_drive::testing {

class SummaryServer {
 public:
  explicit SummaryServer(std::map<std::string, std::string> extra = {}) : drive_(google_) {
    // Summaries are kept per Google account: a fresh address keeps this
    // server's entries apart from any other in a shared cache.
    email_ = "ada-" + host::queue::new_task_id().substr(0, 10) + "@example.com";
    google_.add_account({.email = email_, .name = "Ada"});
    hooks_.on("POST", "/hook", fakes::Reply::json(json::Object{}));
    hooks_.on("POST", "/other-hook", fakes::Reply::json(json::Object{}));
    settings_ = {{"VESK_WORKER_CONCURRENCY", "4"},
                 {"VESK_UPSTREAM_REMAP", google_.remap()},
                 {"VESK_API_URL", "https://connectors.example.test"},
                 {"GOOGLE_CLIENT_ID", google_.client_id()},
                 {"GOOGLE_CLIENT_SECRET", google_.client_secret()},
                 {"GOOGLE_TOKEN_URI", "https://oauth2.googleapis.com/token"},
                 {"VESK_WEBHOOK_ALLOW_PRIVATE", "true"},
                 {"VESK_TASK_RESULT_TIMEOUT", "60"}};
    for (auto& [name, value] : extra) settings_[name] = value;
    server_ = std::make_unique<fakes::LoopbackConnectorServer>(
        "drive-summary", settings_, [](server::PluginList& plugins) { add_google_drive_plugin(plugins); });
    client_ = vesk::fakes::test_http_client(host::ConfigService(std::map<std::string, std::string>{}, false));
    link();
  }

  [[nodiscard]] fakes::FakeGoogle& google() { return google_; }
  [[nodiscard]] fakes::FakeGoogleDrive& drive() { return drive_; }
  [[nodiscard]] fakes::FakeServer& hooks() { return hooks_; }
  [[nodiscard]] server::HostServices& services() { return server_->services(); }
  [[nodiscard]] const std::string& email() const { return email_; }
  [[nodiscard]] const std::map<std::string, std::string>& settings() const { return settings_; }
  [[nodiscard]] std::string hook(const std::string& path = "/hook") const { return hooks_.base_url() + path; }

  // POST to a Drive route as the linked caller; `api_key`/`token` override.
  http::Response post(const std::string& path, json::Object body, std::optional<std::string> token = std::nullopt) {
    http::Request request;
    request.method = "POST";
    request.url = server_->url("/connectors/google_drive" + path);
    request.headers.add("X-Api-Key", api_key_);
    const std::string bearer = token.value_or(token_);
    if (!bearer.empty()) request.headers.add("Authorization", "Bearer " + bearer);
    request.body = http::JsonBody{json::Value(std::move(body))};
    return client_->perform(request);
  }

  // A token of a user of the same client who linked no Google account.
  std::string unlinked_token() {
    const auto user = services().create_user_service().create_user(api_key_, "nobody-" + host::queue::new_task_id().substr(0, 8));
    return services().create_token_service().create_token(user).token;
  }

  // The answer's data; fails the test for another status.
  static json::Value data_of(const http::Response& response) {
    EXPECT_EQ(response.status, 200) << response.body;
    if (response.status != 200) return nullptr;
    return response.json().at("data");
  }

  // The bodies posted to `path` of the receiver, once `count` have arrived
  // (or what arrived within minutes, a bound that only keeps a broken build
  // from hanging the suite).
  std::vector<json::Value> posted(const std::string& path, std::size_t count) {
    (void)hooks_.wait_for_requests([&](const fakes::RecordedRequest& r) { return r.path == path; }, count,
                                   vesk::testing::kHangGuard);
    std::vector<json::Value> bodies;
    for (const auto& r : hooks_.requests()) {
      if (r.path == path) bodies.push_back(r.json());
    }
    return bodies;
  }

  // How often Drive was asked to list `folder_id`'s children.
  int listings_of(const std::string& folder_id) {
    int count = 0;
    for (const auto& r : google_.server().requests()) {
      const auto q = r.query_param("q");
      if (r.path == "/drive/v3/files" && q && q->find("'" + folder_id + "' in parents") != std::string::npos) ++count;
    }
    return count;
  }

 private:
  void link() {
    const auto created = services().create_client_service().create_client("drive-summary", false);
    api_key_ = created.api_key;
    const auto user = services().create_user_service().create_user(api_key_, "ada");
    token_ = services().create_token_service().create_token(user).token;
    host::store::ThirdPartyIntegrationAuth record;
    record.client_id = created.client.id;
    record.user_id = user.id;
    record.connector = "google_drive";
    record.user_identifier = email_;
    record.auth_string = google::credentials::write_auth_string(google_.issue_access_token(email_),
                                                         google_.issue_refresh_token(email_), std::nullopt);
    record.selected = true;
    (void)services().integrations().create_integration(record);
  }

  fakes::FakeGoogle google_;
  fakes::FakeGoogleDrive drive_;
  fakes::FakeServer hooks_;
  std::string email_;
  std::map<std::string, std::string> settings_;
  std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  std::shared_ptr<http::Client> client_;
  std::string api_key_;
  std::string token_;
};

}  // namespace vesk::google_drive::testing
