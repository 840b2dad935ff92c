#pragma once
// POST "/get_markdown_content": a Drive file's content as Markdown.

#include "google/route_deps.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::google_drive::routes {

void add_markdown_routes(handler::Router& router, const google::RouteDeps& deps);

}  // namespace vesk::google_drive::routes
