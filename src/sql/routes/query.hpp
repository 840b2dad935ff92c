#pragma once
// The SQL plugin's one operation, POST "/query": a caller statement over the
// caller's stored connection.

#include "sql/route_deps.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::sql::routes {

// Registers POST "/query" on `router`.
void add_query_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::sql::routes
