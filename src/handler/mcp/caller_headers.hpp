#pragma once
// The caller of an MCP tool call as the sign-in's header manager completes it.

#include "handler/plugin.hpp"
#include "mcp_sign_in/header_manager.hpp"

#include <memory>

namespace vesk::handler::mcp {

// A tool call's caller as `manager` completes it without its per-request
// cache: the integration tools read the caller afresh on every call.
[[nodiscard]] McpCallerHeaders uncached_caller_headers(std::shared_ptr<const mcp_sign_in::VeskHeaderManager> manager);

}  // namespace vesk::handler::mcp
