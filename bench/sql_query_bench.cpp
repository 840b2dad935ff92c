// Round trips of POST /connectors/sql/query for "SELECT 1" over loopback HTTP:
// the API-key check, the caller's token, the stored connection lookup and
// decryption, a database connection and the statement, per request. Each
// database is measured twice in one run: on the stored connection's pool
// (Pooled) and with the pool dropped after every call, so each call opens a
// new connection (NewConnection), the peer the pool is judged against.
// Needs the PostgreSQL of VESK_TEST_DATABASE_URL (or the MariaDB of
// VESK_TEST_MYSQL_URL); ./dev test starts both.

#include "host/config_service.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "server/connector_server.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "sql/plugin.hpp"
#include "sql/services/query.hpp"
#include "web/http_server.hpp"
#include "web/server_settings.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

using namespace vesk;

class Server {
 public:
  explicit Server(const std::string& database_url) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-sql-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    auto config = std::make_shared<const host::ConfigService>(
        std::map<std::string, std::string>{{"VESK_DATA_DIR", directory_.string()},
                                           // The test databases listen on loopback.
                                           {"VESK_SQL_ALLOW_LOOPBACK", "1"}},
        false);
    services_ = std::make_unique<server::HostServices>(config);
    server::PluginList plugins;
    sql::add_sql_plugin(plugins);
    server_ = std::make_unique<server::ConnectorServer>(*services_, plugins);
    web::ServerSettings settings;
    settings.threads = 16;
    http_ = std::make_unique<web::HttpServer>(server_->app(), settings);
    port_ = http_->start("127.0.0.1", 0);
    client_ = http::make_http_client(host::ConfigService({}, false));

    const auto created = services_->create_client_service().create_client("bench");
    const auto user = services_->create_user_service().create_user(created.api_key, "bench-user");
    api_key_ = created.api_key;
    token_ = services_->create_token_service().create_token(user).token;
    const auto stored = call("/integrations", json::Object{{"auth_type", "custom"},
                                                           {"configuration", {{"url", database_url}}}});
    if (stored.status != 200) throw std::runtime_error("storing the connection failed: " + stored.body);
    connection_id_ = stored.json().at("data").at("result").at("configuration_id").as_string().c_str();
  }

  [[nodiscard]] const std::string& connection_id() const { return connection_id_; }

  ~Server() {
    http_->stop();
    http_.reset();
    server_.reset();
    services_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  http::Response call(const std::string& path, json::Value body) const {
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/connectors/sql" + path;
    request.headers.add("X-Api-Key", api_key_);
    request.headers.add("Authorization", "Bearer " + token_);
    request.body = http::JsonBody{std::move(body)};
    return client_->perform(request);
  }

 private:
  std::filesystem::path directory_;
  std::unique_ptr<server::HostServices> services_;
  std::unique_ptr<server::ConnectorServer> server_;
  std::unique_ptr<web::HttpServer> http_;
  std::shared_ptr<http::Client> client_;
  int port_ = 0;
  std::string api_key_;
  std::string token_;
  std::string connection_id_;
};

// One server per database for the whole run; null when the database is not set.
const Server* server_for(const char* env) {
  static std::map<std::string, std::unique_ptr<Server>> servers;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  auto& slot = servers[env];
  if (!slot) {
    const char* url = std::getenv(env);
    if (url == nullptr || *url == '\0') return nullptr;
    slot = std::make_unique<Server>(url);
  }
  return slot.get();
}

void run_select_one(benchmark::State& state, const char* env, bool pooled) {
  const Server* server = server_for(env);
  if (server == nullptr) {
    state.SkipWithError((std::string(env) + " is not set").c_str());
    return;
  }
  const json::Value body = json::Object{{"query", "SELECT 1 AS one"}};
  for (auto _ : state) {
    const auto response = server->call("/query", body);
    if (response.status != 200) {
      state.SkipWithError(("query failed: " + response.body).c_str());
      return;
    }
    benchmark::DoNotOptimize(response.body.data());
    if (!pooled) sql::services::drop_connection_pool(server->connection_id());
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr const char* kPostgres = "VESK_TEST_DATABASE_URL";
constexpr const char* kMariaDb = "VESK_TEST_MYSQL_URL";

void BM_SqlSelectOnePostgresPooled(benchmark::State& state) { run_select_one(state, kPostgres, true); }
void BM_SqlSelectOnePostgresNewConnection(benchmark::State& state) { run_select_one(state, kPostgres, false); }
void BM_SqlSelectOneMariaDbPooled(benchmark::State& state) { run_select_one(state, kMariaDb, true); }
void BM_SqlSelectOneMariaDbNewConnection(benchmark::State& state) { run_select_one(state, kMariaDb, false); }

}  // namespace

BENCHMARK(BM_SqlSelectOnePostgresPooled)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SqlSelectOnePostgresNewConnection)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SqlSelectOneMariaDbPooled)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SqlSelectOneMariaDbNewConnection)->Threads(1)->Threads(8)->UseRealTime();
