#pragma once
// The SQL plugin's one operation, POST "/query": a caller statement over the
// caller's stored connection.

#include "sql/services/settings.hpp"

#include <functional>
#include <memory>
#include <string>

namespace vesk::handler {
class Router;
struct ExposedDefaultHeaders;
}  // namespace vesk::handler

namespace vesk::sql::routes {

// The caller's active stored connection: its record id (which names its
// connection pool) and its connection URL.
struct ActiveConnection {
  std::string id;
  std::string url;
};
using ActiveIntegration = std::function<ActiveConnection(const handler::ExposedDefaultHeaders&)>;

class SqlQueryRoutes {
 public:
  // Registers POST "/query" on `router`.
  SqlQueryRoutes(std::shared_ptr<handler::Router> router, ActiveIntegration get_active_integration,
                 services::SqlSettings settings);

 private:
  std::shared_ptr<handler::Router> router_;
  ActiveIntegration get_active_integration_;
  services::SqlSettings settings_;
};

}  // namespace vesk::sql::routes
