#pragma once
// Marks that tell the serving side how to treat a route function. Each returns the
// function it was given, so they stack with a router decorator in any order, before or
// after registration.

#include "handler/route_handler.hpp"

namespace vesk::handler {

// The endpoint requires no authentication.
RouteHandlerPtr mark_public(RouteHandlerPtr handler);
// The endpoint is not offered as an MCP tool.
RouteHandlerPtr exclude_from_mcp(RouteHandlerPtr handler);
// The answer keeps its object keys exactly as the route gives them (no snake_case).
RouteHandlerPtr keep_keys(RouteHandlerPtr handler);

}  // namespace vesk::handler
