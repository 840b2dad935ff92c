#pragma once
// The names of the parameters most routes share. A route binds its lambda's
// parameters by position, and the edges fill the headers by type, but the
// name is what callers see in the route listing and the MCP tool's model, and
// what the schema and the wait decorator look the body record up by: a route
// that spelled it differently would lose its body schema without a word.
// Routes therefore name these parameters with the constants, never a literal,
// and make_route refuses a route that gives one of them to a parameter of
// another kind (route_detail::check_param_names).

namespace vesk::handler {

// The body record of a route.
inline constexpr char kRequestParam[] = "request";
// The caller's headers (handler::ExposedDefaultHeaders); most routes.
inline constexpr char kHttpHeadersParam[] = "http_headers";
// The same under the shorter name the integration routes and a few plugins
// have always used; kept because callers see it.
inline constexpr char kHeadersParam[] = "headers";

}  // namespace vesk::handler
