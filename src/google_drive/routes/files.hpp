#pragma once
// The Drive file routes (search, get, create, create folder, update, update
// folder, copy, delete, download) and the recent-files route.

#include "google/route_deps.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::google_drive::routes {

void add_file_routes(handler::Router& router, const google::RouteDeps& deps);
void add_recent_routes(handler::Router& router, const google::RouteDeps& deps);

}  // namespace vesk::google_drive::routes
