#pragma once
// One route function served as a web endpoint: where each of its parameters
// comes from in a request, the web handler doing it, and the route's OpenAPI
// description. All inspection happens here, once per route at registration; a
// request only reads the result.

#include "handler/api_key/api_key.hpp"
#include "handler/route_handler.hpp"
#include "json/json.hpp"
#include "record/type.hpp"
#include "web/app.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::handler {

enum class ParamSource {
  kHeaders,  // the caller's headers as ExposedDefaultHeaders
  kBody,     // the JSON body (the whole body, or its member of that name when several parameters share it)
  kForm,     // a request record read from a multipart or url-encoded form
  kPath,     // a parameter of the route's path
  kQuery,    // a query-string value
  kRequest,  // the web request itself (a parameter of the opaque type "Request"), as a const web::Request*
  kDefault,  // nothing a request carries: always its default
};

struct ParamPlan {
  std::string name;
  ParamSource source = ParamSource::kQuery;
  record::Type type;  // Any when the route declares none
  bool required = true;
};

// Where each parameter of `route` (served at `path`) comes from, in parameter
// order. Throws std::logic_error for a parameter no request can fill (a class
// without JSON form and without default), or for a route mixing a form record
// with JSON body parameters.
[[nodiscard]] std::vector<ParamPlan> plan_parameters(const RouteHandler& route, const std::string& path);

// Whether reading `plan`'s arguments parses the request's body while its
// text is held (JSON body parameters, a form): RouteOptions::parses_body.
[[nodiscard]] bool parses_body(const std::vector<ParamPlan>& plan) noexcept;

// The web handler of one route. With `authentication`, the check runs first,
// before any parameter is read; then every parameter is read and validated,
// all failures together answering 422 with their list (ValidationError); then
// the route runs through the answer wrapper.
[[nodiscard]] web::Handler make_endpoint(RouteHandlerPtr route, std::vector<ParamPlan> plan,
                                         std::shared_ptr<const AuthenticationSchema> authentication);

// The OpenAPI operation object of the route: tags, summary, operationId,
// description, parameters, request body, the documented answer
// (`response_model`) and the credentials it needs: none unless
// `authenticated`; the API key, with a user's bearer token when the route
// reads the caller's headers (where it finds the user).
[[nodiscard]] json::Object describe_operation(const RouteHandler& route, const std::vector<ParamPlan>& plan,
                                              const std::optional<record::Type>& response_model,
                                              const std::string& tag, const std::string& operation_id,
                                              bool authenticated);

}  // namespace vesk::handler
