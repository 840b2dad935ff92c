#include "sql_server_fixture.hpp"

#include "fakes/hang_guard.hpp"
#include "fakes/test_http_client.hpp"
#include "host/config_service.hpp"
#include "http/request.hpp"
#include "server/plugin_list.hpp"
#include "sql/plugin.hpp"
#include "web/server_settings.hpp"

#include <cstdlib>
#include <map>

namespace vesk::sql::testing {

SqlServer& SqlServer::instance() {
  static SqlServer server;
  return server;
}

SqlServer::SqlServer() {
  ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
  web::ServerSettings settings;
  settings.threads = 8;
  server_ = std::make_unique<fakes::LoopbackConnectorServer>(
      "sql", std::map<std::string, std::string>{{"VESK_WORKER_CONCURRENCY", "2"}, {"VESK_SQL_ALLOW_LOOPBACK", "1"}}, add_sql_plugin, settings);
  client_ = vesk::fakes::test_http_client(host::ConfigService({}, false));
}

SqlServer::~SqlServer() = default;

Caller SqlServer::new_caller(bool can_get_integrations) {
  const std::string name = "sql-caller-" + std::to_string(++callers_);
  const auto created = server_->services().create_client_service().create_client(name, can_get_integrations);
  const auto user = server_->services().create_user_service().create_user(created.api_key, name + "-user");
  return {created.api_key, server_->services().create_token_service().create_token(user).token};
}

http::Response SqlServer::call(const std::string& method, const std::string& path, const Caller& caller,
                               std::optional<json::Value> body, const http::Headers& headers) {
  http::Request request;
  request.method = method;
  request.url = server_->url("/connectors/sql" + path);
  request.headers = headers;
  if (!request.headers.contains("X-Api-Key")) request.headers.add("X-Api-Key", caller.api_key);
  request.headers.add("Authorization", "Bearer " + caller.token);
  if (body) request.body = http::JsonBody{std::move(*body)};
  request.timeout = vesk::testing::kHangGuard;
  return client_->perform(request);
}

}  // namespace vesk::sql::testing
