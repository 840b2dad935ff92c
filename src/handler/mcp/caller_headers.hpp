#pragma once
// The caller of an MCP tool call as the sign-in's header manager completes it.

#include "handler/plugin.hpp"
#include "mcp_sign_in/header_manager.hpp"

#include <memory>

namespace vesk::handler::mcp {

// The headers as the route's header record takes them. The record folds
// ASCII names itself, so only a name with blanks around it or with other
// letters needs the snake_case copy (which trims, and lower-cases before the
// record folds the rest).
[[nodiscard]] ExposedDefaultHeaders exposed_headers(const mcp_sign_in::HeaderMap& headers);

// A tool call's caller as `manager` completes it without its per-request
// cache: the integration tools read the caller afresh on every call.
[[nodiscard]] McpCallerHeaders uncached_caller_headers(std::shared_ptr<const mcp_sign_in::VeskHeaderManager> manager);

}  // namespace vesk::handler::mcp
