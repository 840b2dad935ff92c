#include "sql_server_fixture.hpp"

#include "host/config_service.hpp"
#include "http/request.hpp"
#include "server/plugin_list.hpp"
#include "sql/plugin.hpp"
#include "web/server_settings.hpp"

#include <cstdlib>
#include <map>
#include <stdexcept>

namespace vesk::sql::testing {

SqlServer& SqlServer::instance() {
  static SqlServer server;
  return server;
}

SqlServer::SqlServer() {
  ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk-sql-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  auto config = std::make_shared<const host::ConfigService>(
      std::map<std::string, std::string>{{"VESK_DATA_DIR", directory_.string()}, {"VESK_WORKER_CONCURRENCY", "2"}},
      false);
  services_ = std::make_unique<server::HostServices>(config);
  server::PluginList plugins;
  add_sql_plugin(plugins);
  server_ = std::make_unique<server::ConnectorServer>(*services_, plugins);
  web::ServerSettings settings;
  settings.threads = 8;
  http_ = std::make_unique<web::HttpServer>(server_->app(), settings);
  port_ = http_->start("127.0.0.1", 0);
  client_ = http::make_http_client(host::ConfigService({}, false));
}

SqlServer::~SqlServer() {
  http_->stop();
  http_.reset();
  server_.reset();
  services_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

Caller SqlServer::new_caller(bool can_get_integrations) {
  const std::string name = "sql-caller-" + std::to_string(++callers_);
  const auto created = services_->create_client_service().create_client(name, can_get_integrations);
  const auto user = services_->create_user_service().create_user(created.api_key, name + "-user");
  return {created.api_key, services_->create_token_service().create_token(user).token};
}

http::Response SqlServer::call(const std::string& method, const std::string& path, const Caller& caller,
                               std::optional<json::Value> body, const http::Headers& headers) {
  http::Request request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port_) + "/connectors/sql" + path;
  request.headers = headers;
  if (!request.headers.contains("X-Api-Key")) request.headers.add("X-Api-Key", caller.api_key);
  request.headers.add("Authorization", "Bearer " + caller.token);
  if (body) request.body = http::JsonBody{std::move(*body)};
  request.timeout = std::chrono::seconds(60);
  return client_->perform(request);
}

}  // namespace vesk::sql::testing
