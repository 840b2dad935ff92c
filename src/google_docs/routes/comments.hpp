#pragma once
// POST "/list_comments" and "/summarize_comments".

#include "google/route_deps.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::google_docs::routes {

void add_comment_routes(handler::Router& router, const google::RouteDeps& deps);

}  // namespace vesk::google_docs::routes
