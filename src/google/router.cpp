#include "google/router.hpp"

#include "common/exception.hpp"
#include "google/auth/auth.hpp"
#include "google/auth/auth_string.hpp"
#include "google/client/user_credentials.hpp"
#include "google/routes/user.hpp"
#include "handler/auth/api_key.hpp"
#include "handler/header.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/store/third_party_integration_service.hpp"

#include "auth/scheme.hpp"


namespace vesk::google {
GoogleApiRoutes::GoogleApiRoutes(std::shared_ptr<handler::Router> router, DefaultAuthScheme get_default_auth_scheme,
                                 const host::identity::ClientAwareService& client_aware_service,
                                 const host::identity::VerifyTokenService& verify_token_service,
                                 const host::store::ThirdPartyIntegrationService& third_party_integration_service,
                                 host::CacheService& cache, const host::ConfigService& config,
                                 std::shared_ptr<http::Client> http)
    : router_(std::move(router)),
      get_default_auth_scheme_(std::move(get_default_auth_scheme)),
      third_party_integration_service_(third_party_integration_service),
      cache_(cache),
      config_(config),
      http_(std::move(http)),
      header_helper_(client_aware_service, verify_token_service) {}

std::shared_ptr<auth::GoogleCredentials> GoogleApiRoutes::_get_auth_scheme(
    const handler::ExposedDefaultHeaders& headers) const {
  if (handler::ApiKeyAuthenticationSchema::is_master_key(headers.x_api_key)) {
    auto fallback = get_default_auth_scheme_ ? get_default_auth_scheme_() : nullptr;
    if (!fallback) throw host::UnauthorizedException("No default Google credentials are set up for master keys");
    return fallback;
  }
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  const std::string connector(integration_name());
  const auto integration = third_party_integration_service_.get_specific_or_default_integration(
      client.id, user_id, connector, headers.x_vesk_integration);
  if (!integration) throw common::IntegrationDoesNotExistException(connector, headers.x_vesk_integration);
  if (!integration->auth_string) {
    throw vesk::auth::CredentialFormatError("the stored Google integration holds no credential");
  }
  auto data = auth::read_auth_string(*integration->auth_string, true);
  auto credentials = std::make_shared<auth::GoogleCredentials>(std::move(data.access_token),
                                                               std::move(data.refresh_token), data.expiry, config_);
  // A token renewed during the request is stored, so the next request starts
  // with it instead of paying for another refresh.
  credentials->set_refresh_listener(
      [store = &third_party_integration_service_, record = *integration](const client::UserCredentials& renewed) {
        try {
          (void)store->update_integration_auth(
              record,
              auth::write_auth_string(renewed.token().value_or(""), renewed.refresh_token(), renewed.expiry()),
              record.auth_scopes);
        } catch (const std::exception&) {
          // The request has its token; only the next one pays for a refresh.
          host::logger("google")->warn("Storing a renewed Google token for integration {} failed", record.id);
        }
      });
  return credentials;
}

void GoogleApiRoutes::_init_routes() { routes::GoogleUserRoutes(router_, auth_scheme_resolver(), cache_, http_); }

GetAuthScheme GoogleApiRoutes::auth_scheme_resolver() const {
  return [this](const handler::ExposedDefaultHeaders& headers) { return _get_auth_scheme(headers); };
}

}  // namespace vesk::google
