#pragma once
// The Drive permission routes: create, list, get, update, delete.

#include "google/route_deps.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::google_drive::routes {

void add_permission_routes(handler::Router& router, const google::RouteDeps& deps);

}  // namespace vesk::google_drive::routes
