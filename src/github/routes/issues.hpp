#pragma once
// The issue routes: create, read, list (cursor pages), list and add comments,
// search across repositories (not an MCP tool) and GitHub's issue search.

#include "github/route_deps.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::github::routes {

void add_issue_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::github::routes
