#pragma once
// What an authentication provider vouches for on one MCP request.

#include "host/runtime/permit.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::mcp_protocol {

struct AccessToken {
  std::string token;
  std::string client_id;
  std::vector<std::string> scopes;
  // Mutable on purpose: tool calls keep per-token values here (completed headers).
  // Each request gets its own record from the provider, so calls of different
  // requests never share it.
  json::Object claims;
  std::optional<std::int64_t> expires_at;  // seconds since the epoch
  // Whose share the request's bytes count against, when the provider
  // verified a platform key and its user: the MCP app opens that scope for
  // the request's work and holds its answer against it.
  std::optional<host::runtime::MemoryOwner> memory_owner;
};

}  // namespace vesk::mcp_protocol
