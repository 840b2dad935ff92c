#include "ruvika/route_deps.hpp"

#include "common/exception.hpp"
#include "host/errors.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "ruvika/plugin.hpp"

#include <stdexcept>

namespace vesk::ruvika {

std::function<credentials::RuvikaCredentials(const common::Caller&)> stored_integration_credentials(
    const host::store::ThirdPartyIntegrationService& store, std::shared_ptr<const DefaultCredentials> defaults) {
  return [&store, defaults = std::move(defaults)](const common::Caller& caller) -> credentials::RuvikaCredentials {
    if (caller.is_master_key()) {
      const auto fallback = defaults->get();
      if (!fallback) {
        throw host::UnauthorizedException(
            "No default Ruvika credentials are set up for master keys: call with a client API key and a user token");
      }
      return *fallback;
    }
    const auto integration = store.get_specific_or_default_integration(
        caller.client().id, caller.user_id(), std::string(INTEGRATION_NAME), caller.integration());
    if (!integration) throw common::IntegrationDoesNotExistException(INTEGRATION_NAME, caller.integration());
    auto credentials = credentials::RuvikaCredentials::from_stored(*integration);
    if (!credentials.access_token || !credentials.refresh_token || !credentials.tenant) {
      throw std::invalid_argument("The stored Ruvika credential lacks its access token, refresh token or tenant");
    }
    return credentials;
  };
}

}  // namespace vesk::ruvika
