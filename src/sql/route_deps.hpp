#pragma once
// What the SQL plugin's route groups are built from: the caller's stored
// connection acts for them, with the plugin's limits.

#include "common/route_deps.hpp"
#include "sql/settings.hpp"

#include <string>

namespace vesk::host::store {
class ThirdPartyIntegrationService;
}

namespace vesk::sql {

// The caller's active stored connection: its record id (which names its
// connection pool) and its connection URL.
struct ActiveConnection {
  std::string id;
  std::string url;
};

using RouteDeps = common::RouteDeps<ActiveConnection, SqlSettings>;

// The stored connection named by "x-vesk-integration", else of the
// caller's selected or latest one. UnauthorizedException for a master key
// (before anything else is looked at), the resolver's errors for an unknown
// client or a bad token, IntegrationDoesNotExistException (404) when there is
// no such connection. `store` must outlive the routes.
[[nodiscard]] std::function<ActiveConnection(const common::Caller&)> active_connection(
    const host::store::ThirdPartyIntegrationService& store);

}  // namespace vesk::sql
