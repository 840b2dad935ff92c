#pragma once
// Google User Route: POST "/userinfo", the Google profile of the account that
// acts for the caller.

#include "google/route_deps.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::google::routes {

void add_user_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::google::routes
