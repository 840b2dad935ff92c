#pragma once
// One real server per test executable with the SQL plugin, an SQLite host
// store in a temporary directory, served over loopback on a free port.

#include "fakes/loopback_connector_server.hpp"
#include "http/client.hpp"
#include "http/response.hpp"
#include "json/json.hpp"
#include "server/host_services.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vesk::sql::testing {

inline constexpr const char* kMasterKey = "sql-test-master";

// A platform client and one of its users, with a bearer token.
struct Caller {
  std::string api_key;
  std::string token;
};

class SqlServer {
 public:
  static SqlServer& instance();

  SqlServer(const SqlServer&) = delete;
  SqlServer& operator=(const SqlServer&) = delete;
  ~SqlServer();

  [[nodiscard]] server::HostServices& services() { return server_->services(); }

  // A new client and user, so tests never share stored connections.
  [[nodiscard]] Caller new_caller(bool can_get_integrations = false);

  // The server's URL for `path` ("/connectors/sql/query").
  [[nodiscard]] std::string url(const std::string& path) const { return server_->url(path); }

  // A call of the plugin's route at `path` as `caller`, with extra headers.
  [[nodiscard]] http::Response call(const std::string& method, const std::string& path, const Caller& caller,
                                    std::optional<json::Value> body = std::nullopt,
                                    const http::Headers& headers = {});

 private:
  SqlServer();

  std::unique_ptr<fakes::LoopbackConnectorServer> server_;
  std::shared_ptr<http::Client> client_;
  int callers_ = 0;
};

}  // namespace vesk::sql::testing
