#pragma once
// The pull-request routes: a repository's pull requests by cursor pages, one
// pull request, and GitHub's pull-request search.

#include "github/route_deps.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::github::routes {

void add_pull_request_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::github::routes
