#pragma once
// The OpenAPI 3.1 document of a web application, built from what each route
// registered as its description (RouteOptions::doc, an OpenAPI operation
// object). Routes are added while serving, so the document is built when
// asked for, from the routes present at that moment.
//
// Part of the handler package's web side: the names live in vesk::handler
// because the package offers them there, next to WebAppHttpHandler.

#include "json/json.hpp"

#include <string>

namespace vesk::web {
class App;
}  // namespace vesk::web

namespace vesk::handler {

struct OpenApiInfo {
  std::string title = "vesk-connectors";
  std::string version = "1.0.0";
};

// {"openapi": "3.1.0", "info", "paths", "components": {"schemas"}}. Every route
// of `app` that is included in the schema appears under its path ("{name:path}"
// written "{name}") and lower-case method; the first registration of a method
// and path is the one described, as it is the one that answers. Definitions a
// schema carries under "$defs" are moved to components/schemas and its
// references rewritten; two different definitions of one name keep the first
// under the name and the later ones under "Name__2", "Name__3"...
[[nodiscard]] json::Value build_openapi_document(const web::App& app, const OpenApiInfo& info = {});

// Serves the document at "/openapi.json", public and kept out of the document.
void add_openapi_route(web::App& app, OpenApiInfo info = {});

}  // namespace vesk::handler
