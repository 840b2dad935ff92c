#include "sql/router.hpp"

#include "common/exception.hpp"
#include "handler/auth/api_key.hpp"
#include "handler/header.hpp"
#include "host/errors.hpp"
#include "host/identity/client_service.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "sql/constants.hpp"

#include <utility>

namespace vesk::sql {
SqlApiRouter::SqlApiRouter(std::shared_ptr<handler::Router> router,
                           const host::identity::ClientAwareService& client_aware_service,
                           const host::store::ThirdPartyIntegrationService& third_party_integration_service,
                           const host::identity::VerifyTokenService& token_service, services::SqlSettings settings)
    : router_(std::move(router)),
      third_party_integration_service_(third_party_integration_service),
      header_helper_(client_aware_service, token_service) {
  _init_routes(settings);
}

void SqlApiRouter::_init_routes(services::SqlSettings settings) {
  routes_ = std::make_unique<routes::SqlQueryRoutes>(
      router_, [this](const handler::ExposedDefaultHeaders& headers) { return _get_active_connection(headers); },
      settings);
}

std::string SqlApiRouter::_get_active_integration(const handler::ExposedDefaultHeaders& headers) const {
  return _get_active_connection(headers).url;
}

routes::ActiveConnection SqlApiRouter::_get_active_connection(const handler::ExposedDefaultHeaders& headers) const {
  // A master key acts for no client and no user, so it has no connections.
  if (handler::ApiKeyAuthenticationSchema::is_master_key(headers.x_api_key)) {
    throw host::UnauthorizedException(
        "Master key not allowed for this module. Please use a valid client key.It usually starts with `" +
        std::string(host::identity::kClientKeyPrefix) + "`.");
  }
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  const auto record = third_party_integration_service_.get_specific_or_default_integration(
      client.id, user_id, std::string(INTEGRATION_NAME), headers.x_vesk_integration);
  if (!record) {
    throw common::IntegrationDoesNotExistException(INTEGRATION_NAME,
                                                   headers.x_vesk_integration.value_or("DEFAULT"));
  }
  return {record->id, record->auth_string.value_or("")};
}

}  // namespace vesk::sql
