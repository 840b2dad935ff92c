#pragma once
// Marks that tell the serving side how to treat a route function. Each returns the
// function it was given, so they stack with a router decorator in any order, before or
// after registration.

#include "handler/route_handler.hpp"

#include <chrono>
#include <string_view>

namespace vesk::handler {

// The endpoint requires no authentication.
RouteHandlerPtr mark_public(RouteHandlerPtr handler);
// The endpoint is not offered as an MCP tool.
RouteHandlerPtr exclude_from_mcp(RouteHandlerPtr handler);
// The answer keeps its object keys exactly as the route gives them (no snake_case).
RouteHandlerPtr keep_keys(RouteHandlerPtr handler);
// The operation may work for `time` (its own time, with what it needs around
// it), however short the request or tool call that carries it.
RouteHandlerPtr with_time_limit(RouteHandlerPtr handler, std::chrono::milliseconds time);
// The same, read from each call's validated arguments.
RouteHandlerPtr with_time_limit(RouteHandlerPtr handler, RouteHandler::TimeLimit time);

// A route that runs its task inline for a caller who waits ("waiting" true in
// its record argument "request"): it then has the time of a task's run
// (VESK_TASK_TIMEOUT_SECONDS), as the task would have on a worker.
RouteHandlerPtr task_time_when_waiting(RouteHandlerPtr handler);

// The value of `field` in the validated record argument `param`; null when the
// argument is not such a record or the field is absent.
[[nodiscard]] const json::Value* record_field(const RouteArgs& args, std::string_view param, std::string_view field);

}  // namespace vesk::handler
