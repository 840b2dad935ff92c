#include "mcp_sign_in/vesk_oauth_proxy.hpp"

#include <utility>

#include "mcp_sign_in/api_key_auth_middleware.hpp"
#include "mcp_sign_in/vesk_token_verifier.hpp"

namespace vesk::mcp_sign_in {

VeskOAuthProxy::VeskOAuthProxy(std::shared_ptr<VeskTokenVerifier> token_verifier, OAuthProxySettings settings,
                               OAuthProxyServices services, bool allow_extra_client_scopes)
    : OAuthProxy(std::move(settings), token_verifier, std::move(services)),
      vesk_token_verifier_(std::move(token_verifier)),
      allow_extra_client_scopes_(allow_extra_client_scopes),
      required_scope_order_(vesk_token_verifier_->required_scopes()) {
  auto& options = client_registration_options();
  if (allow_extra_client_scopes_ && options) {
    if (options->default_scopes.empty()) options->default_scopes = required_scope_order_;
    options->valid_scopes.reset();
  }
}

void VeskOAuthProxy::register_client(json::Object& client_info) {
  const auto* scope = client_info.if_contains("scope");
  const bool asks_for_none =
      scope == nullptr || scope->is_null() || (scope->is_string() && scope->get_string().empty());
  if (asks_for_none && !required_scope_order_.empty()) {
    std::string joined;
    for (const auto& name : required_scope_order_) joined += (joined.empty() ? "" : " ") + name;
    client_info["scope"] = joined;
  }
  OAuthProxy::register_client(client_info);
}

std::string VeskOAuthProxy::build_upstream_authorize_url(const std::string& txn_id,
                                                         const AuthorizationTransaction& transaction) const {
  if (!allow_extra_client_scopes_ || required_scope_order_.empty()) {
    return OAuthProxy::build_upstream_authorize_url(txn_id, transaction);
  }
  AuthorizationTransaction upstream = transaction;
  upstream.scopes = required_scope_order_;
  return OAuthProxy::build_upstream_authorize_url(txn_id, upstream);
}

std::shared_ptr<mcp_protocol::AccessToken> VeskOAuthProxy::verify_token(std::string_view token,
                                                                    const web::Request& request) {
  if (auto record = vesk_token_verifier_->verify_vesk_only(token, request)) return record;
  return OAuthProxy::verify_token(token, request);
}

std::vector<web::Middleware> VeskOAuthProxy::get_middleware() const {
  std::vector<web::Middleware> middleware{api_key_to_authorization_middleware()};
  for (auto& entry : OAuthProxy::get_middleware()) middleware.push_back(std::move(entry));
  return middleware;
}

}  // namespace vesk::mcp_sign_in
