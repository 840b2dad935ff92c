#include "google_admin/router.hpp"

#include "google/auth/service_account.hpp"
#include "google_admin/routes/groups.hpp"
#include "handler/auth/api_key.hpp"
#include "handler/header.hpp"


namespace vesk::google_admin {
GoogleAdminApiRoutes::GoogleAdminApiRoutes(std::vector<std::string> scopes,
                                           const std::shared_ptr<handler::Router>& router,
                                           const host::ConfigService& config,
                                           const host::identity::ClientAwareService& client_aware_service,
                                           const host::identity::VerifyTokenService& verify_token_service,
                                           std::shared_ptr<http::Client> http,
                                           std::shared_ptr<google::client::ServiceAccountTokenCache> token_cache)
    : config_(&config),
      scopes_(std::move(scopes)),
      header_helper_(client_aware_service, verify_token_service),
      token_cache_(std::move(token_cache)) {
  auto self = std::make_shared<const GoogleAdminApiRoutes>(*this);
  routes::GoogleAdminGroupsRoutes(
      router, [self](const handler::ExposedDefaultHeaders& headers) { return self->_get_auth_scheme(headers); },
      std::move(http));
}

std::shared_ptr<google::auth::GoogleCredentials> GoogleAdminApiRoutes::_get_auth_scheme(
    const handler::ExposedDefaultHeaders& headers) const {
  if (!handler::ApiKeyAuthenticationSchema::is_master_key(headers.x_api_key)) {
    (void)header_helper_.get_client_and_user_id_from_http_headers(headers);
  }
  return _get_google_credentials();
}

std::shared_ptr<google::auth::GoogleCredentials> GoogleAdminApiRoutes::_get_google_credentials() const {
  return std::make_shared<google::auth::ServiceAccountGoogleCredentials>(*config_, scopes_, token_cache_);
}

}  // namespace vesk::google_admin
