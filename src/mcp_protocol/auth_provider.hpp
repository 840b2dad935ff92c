#pragma once
// The seam for authenticating MCP requests. A server made without a provider
// admits every request at the transport; its tools then do their own checks.

#include "mcp_protocol/access_token.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::web {
class App;
struct Request;
}  // namespace vesk::web

namespace vesk::mcp_protocol {

// Decides whether a bearer token is accepted.
class TokenVerifier {
 public:
  explicit TokenVerifier(std::vector<std::string> required_scopes = {}) : required_scopes_(std::move(required_scopes)) {}
  virtual ~TokenVerifier() = default;
  TokenVerifier(const TokenVerifier&) = delete;
  TokenVerifier& operator=(const TokenVerifier&) = delete;

  [[nodiscard]] const std::vector<std::string>& required_scopes() const noexcept { return required_scopes_; }

  // The record for an accepted token, or nullptr when it is refused. `request`
  // is the HTTP request being served (its other headers may matter).
  [[nodiscard]] virtual std::shared_ptr<AccessToken> verify_token(std::string_view token,
                                                                  const web::Request& request) = 0;

 private:
  std::vector<std::string> required_scopes_;
};

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;

  // The verifier behind this provider, when it has one.
  [[nodiscard]] virtual TokenVerifier* token_verifier() noexcept { return nullptr; }

  // Adds the provider's own routes and middleware to the HTTP application of a
  // server it protects; called once, when that application is made.
  virtual void install(web::App& app) { (void)app; }

  // The access token of one MCP HTTP request. Refuses by throwing a
  // web::ErrorAnswer (401 with its WWW-Authenticate header).
  [[nodiscard]] virtual std::shared_ptr<AccessToken> authenticate(web::Request& request) = 0;
};

}  // namespace vesk::mcp_protocol
