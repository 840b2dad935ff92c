#pragma once
// The OpenAPI 3.1 document of a web application, built from what each route
// registered as its description (RouteOptions::doc, an OpenAPI operation
// object). Routes are added while serving, so the served document is built
// when first asked for after a route was added, and its bytes served until
// the next one is.
//
// Part of the handler package's web side: the names live in vesk::handler
// because the package offers them there, next to WebAppHttpHandler.

#include "json/json.hpp"

#include <string>
#include <string_view>

namespace vesk::web {
class App;
}  // namespace vesk::web

namespace vesk::handler {

// The security schemes every operation's "security" names: the client key in
// the "X-Api-Key" header and a user's bearer token.
inline constexpr std::string_view kApiKeySecurityScheme = "ApiKey";
inline constexpr std::string_view kBearerSecurityScheme = "BearerToken";

struct OpenApiInfo {
  std::string title = "vesk-connectors";
  std::string version = "1.0.0";
  // The public base URL the paths are served under; empty: the document's own
  // origin ("/").
  std::string server_url;
};

// {"openapi": "3.1.0", "info", "servers", "paths", "components": {"schemas",
// "securitySchemes"}}. Every route of `app` that is included in the schema
// appears under its path ("{name:path}" written "{name}") and lower-case
// method; the first registration of a method and path is the one described, as
// it is the one that answers. Definitions a schema carries under "$defs" are
// moved to components/schemas and its references (discriminator mappings
// included) rewritten; two different definitions of one name keep the first
// under the name and the later ones under "Name__2", "Name__3"...
//
// So that client generators and validators read the schemas as the server
// does: a record a discriminator maps to lists the discriminating property as
// required (the server reads such a union only through the tag), and an
// "anyOf" with an empty member, which admits every value anyway, is dropped.
//
// Every operation has a unique "operationId": its own, or the route's name
// when it has none; a repeat gets "_<method>" appended, then "_2", "_3"...
[[nodiscard]] json::Value build_openapi_document(const web::App& app, const OpenApiInfo& info = {});

// Serves the document at "/openapi.json", public and kept out of the document.
void add_openapi_route(web::App& app, OpenApiInfo info = {});

}  // namespace vesk::handler
