#include "github/route_deps.hpp"

#include "credentials/bearer.hpp"
#include "common/caller_integration.hpp"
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
    const auto integration = common::caller_integration(store, std::string(INTEGRATION_NAME), caller);
    // The whole stored text is the token: the plugin stores GitHub's bare access token.
    return std::make_shared<credentials::BearerTokenAuthentication>(integration.auth_string.value_or(""));
  };
}

}  // namespace vesk::github
