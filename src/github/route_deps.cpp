#include "github/route_deps.hpp"

#include "credentials/bearer.hpp"
#include "common/exception.hpp"
#include "host/errors.hpp"
#include "host/store/third_party_integration_service.hpp"

namespace vesk::github {

std::function<Credential(const common::Caller&)> github_auth_scheme(
    std::shared_ptr<const common::DefaultCredential<const credentials::AuthenticationScheme>> defaults,
    const host::store::ThirdPartyIntegrationService& store) {
  return [defaults = std::move(defaults), &store](const common::Caller& caller) -> Credential {
    if (caller.is_master_key()) {
      auto credential = defaults->get();
      if (!credential) throw host::UnauthorizedException("No default GitHub credential is set up for master keys");
      return credential;
    }
    const auto integration = store.get_specific_or_default_integration(
        caller.client().id, caller.user_id(), std::string(INTEGRATION_NAME), caller.integration());
    if (!integration) throw common::IntegrationDoesNotExistException(INTEGRATION_NAME, caller.integration());
    // The whole stored text is the token: the plugin stores GitHub's bare access token.
    return std::make_shared<credentials::BearerTokenAuthentication>(integration->auth_string.value_or(""));
  };
}

}  // namespace vesk::github
