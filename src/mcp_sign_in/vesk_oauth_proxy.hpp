#pragma once
// The authentication provider of every plugin's MCP server when Google sign-in
// is on: the OAuth proxy with four changes.
//  - A bearer token is first offered to the platform check (client key and
//    user token of the request itself), only then to the proxy's own check.
//  - Registration accepts whatever scopes a client asks for; a client asking
//    for none is given the required scopes.
//  - Every sign-in sent to Google asks for exactly the required scopes, so a
//    client's own scope names never reach Google.
//  - The API-key middleware comes before everything, so "X-Api-Key: key:token"
//    authenticates without an Authorization header.

#include <memory>
#include <string>
#include <vector>

#include "mcp_sign_in/oauth_proxy.hpp"

namespace vesk::mcp_sign_in {

class VeskTokenVerifier;

class VeskOAuthProxy final : public OAuthProxy {
 public:
  // `settings.valid_scopes` is dropped when `allow_extra_client_scopes` (the
  // default): any scope may then be registered.
  VeskOAuthProxy(std::shared_ptr<VeskTokenVerifier> token_verifier, OAuthProxySettings settings,
                 OAuthProxyServices services, bool allow_extra_client_scopes = true);

  void register_client(json::Object& client_info) override;
  [[nodiscard]] std::string build_upstream_authorize_url(const std::string& txn_id,
                                                         const AuthorizationTransaction& transaction) const override;
  [[nodiscard]] std::shared_ptr<mcp_protocol::AccessToken> verify_token(std::string_view token,
                                                                    const web::Request& request) override;
  [[nodiscard]] std::vector<web::Middleware> get_middleware() const override;

  [[nodiscard]] const std::shared_ptr<VeskTokenVerifier>& vesk_token_verifier() const noexcept {
    return vesk_token_verifier_;
  }

 private:
  std::shared_ptr<VeskTokenVerifier> vesk_token_verifier_;
  bool allow_extra_client_scopes_;
  std::vector<std::string> required_scope_order_;
};

}  // namespace vesk::mcp_sign_in
