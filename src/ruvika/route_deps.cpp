#include "ruvika/route_deps.hpp"

#include "common/caller_integration.hpp"
#include "host/errors.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "ruvika/errors.hpp"
#include "ruvika/plugin.hpp"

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
    auto credentials = credentials::RuvikaCredentials::from_stored(
        common::caller_integration(store, std::string(INTEGRATION_NAME), caller));
    // The tokens may be missing: the HR client renews a text without an
    // access token, and says what to do when it holds no refresh token.
    // Without a tenant nothing can be asked of the service, ever.
    if (credentials.tenant.value_or("").empty()) {
      throw relink_needed(credentials.integration->user_identifier, "names no tenant");
    }
    return credentials;
  };
}

}  // namespace vesk::ruvika
