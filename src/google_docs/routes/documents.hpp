#pragma once
// POST "/get_document", "/list_documents", "/create_document",
// "/update_document", "/copy_content" and "/update_document_markdown".

#include "google/route_deps.hpp"

namespace vesk::handler {
class Router;
}

namespace vesk::google_docs::routes {

void add_document_routes(handler::Router& router, const google::RouteDeps& deps);

}  // namespace vesk::google_docs::routes
