#pragma once
// Lets a caller authenticate an MCP endpoint with one header: "X-Api-Key"
// holding the client key, a colon and the user token. Bearer authentication
// reads only "Authorization", so such a request is rewritten before it: the
// key alone stays in "X-Api-Key" and "authorization: Bearer <token>" is added.
// A request that already carries an authorization header, or whose key holds
// no colon, passes untouched.

#include <optional>
#include <string>

#include "web/app.hpp"

namespace vesk::mcp_sign_in {

class ApiKeyToAuthorizationMiddleware {
 public:
  web::Response operator()(web::Request& request, const web::Next& next) const;

  // The "X-Api-Key" value the split works on: among the header names (exact
  // bytes, each at its first position, holding its last value), the first that
  // is "x-api-key" in any letter case. Invalid UTF-8 is dropped from it.
  [[nodiscard]] static std::optional<std::string> get_api_key_value(const web::Headers& headers);
  [[nodiscard]] static bool has_authorization_header(const web::Headers& headers);
  // Every "x-api-key" field (any letter case, name kept as sent) rewritten to
  // the part before the first colon, and "authorization" appended last with
  // "Bearer " and the rest.
  [[nodiscard]] static web::Headers inject_authorization_header(const web::Headers& headers,
                                                                const std::string& api_key_value);
};

// The middleware as an entry for web::App::use.
[[nodiscard]] web::Middleware api_key_to_authorization_middleware();

}  // namespace vesk::mcp_sign_in
