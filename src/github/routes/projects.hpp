#pragma once
// The Projects V2 routes of an organisation's projects: add, read and update
// an item, list the projects and a project's fields.

#include "github/route_deps.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::github::routes {

void add_project_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::github::routes
