#pragma once
// Turns the sign-in behind an MCP access token (a Google identity admitted by
// the OAuth side) into the platform headers route functions expect. The header
// manager asks it only when a tool call carries no API key.

#include "mcp_sign_in/header_map.hpp"

namespace vesk::mcp_protocol {
struct AccessToken;
}  // namespace vesk::mcp_protocol

namespace vesk::mcp_sign_in {

class TokenMapper {
 public:
  virtual ~TokenMapper() = default;
  // "X-Api-Key" and "Authorization" for the signed-in user. Throws when the
  // sign-in cannot be mapped (the header manager logs and goes on without).
  [[nodiscard]] virtual HeaderMap mint_headers(const mcp_protocol::AccessToken& access_token) = 0;
};

}  // namespace vesk::mcp_sign_in
