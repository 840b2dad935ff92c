#include "mcp_sign_in/google_sign_in.hpp"

#include <algorithm>
#include <utility>

#include "mcp_sign_in/google_token_verifier.hpp"
#include "mcp_sign_in/mcp_settings.hpp"
#include "mcp_sign_in/vesk_token_verifier.hpp"

namespace vesk::mcp_sign_in {

std::vector<std::string> google_required_scopes() {
  return {"openid", "https://www.googleapis.com/auth/userinfo.email",
          "https://www.googleapis.com/auth/userinfo.profile"};
}

std::shared_ptr<VeskOAuthProxy> make_google_sign_in(const McpSettings& settings, GoogleSignInServices services) {
  if (!settings.google_sign_in_configured()) return nullptr;
  const auto scopes = google_required_scopes();
  auto google = std::make_shared<GoogleTokenVerifier>(services.http, settings.google_client_id, scopes);
  auto verifier = std::make_shared<VeskTokenVerifier>(std::move(google), services.config, scopes);

  OAuthProxySettings proxy;
  proxy.upstream_authorization_endpoint = std::string(kGoogleAuthorizationEndpoint);
  proxy.upstream_token_endpoint = std::string(kGoogleTokenEndpoint);
  proxy.upstream_client_id = settings.google_client_id;
  proxy.upstream_client_secret = settings.google_client_secret;
  proxy.base_url = settings.public_base_url;
  proxy.valid_scopes = scopes;
  proxy.client_ttl = settings.oauth_client_ttl;
  // A refresh token must not outlive the client it was issued to.
  proxy.refresh_token_ttl = std::min(proxy.refresh_token_ttl, proxy.client_ttl);
  proxy.registrations_per_minute = settings.oauth_registrations_per_minute;
  proxy.max_unused_registrations = static_cast<std::size_t>(settings.oauth_max_unused_registrations);
  proxy.authorizations_per_minute = settings.oauth_authorizations_per_minute;
  proxy.all_authorizations_per_minute = settings.oauth_all_authorizations_per_minute;
  // Google hands out a refresh token only for offline access, and only on a
  // consent screen; without one our refresh grant could not renew a sign-in.
  proxy.extra_authorize_params = {{"access_type", "offline"}, {"prompt", "consent"}};
  return std::make_shared<VeskOAuthProxy>(
      std::move(verifier), std::move(proxy),
      OAuthProxyServices{.http = std::move(services.http),
                         .cache = std::move(services.cache),
                         .encryption = services.encryption,
                         .clock = std::move(services.clock),
                         .lasting_cache = std::move(services.lasting_cache)});
}

}  // namespace vesk::mcp_sign_in
