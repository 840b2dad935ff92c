#pragma once
// The repository routes: commits, collaborators, releases, contributors and
// languages of one repository, and the contributor search by name.

#include "github/route_deps.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::github::routes {

void add_repository_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::github::routes
