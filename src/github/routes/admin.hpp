#pragma once
// The operator's route: POST "/admin/revoke_integrations" withdraws every
// stored GitHub integration of every client and user (master key only; not
// an MCP tool).

#include "github/route_deps.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::github::routes {

void add_admin_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::github::routes
