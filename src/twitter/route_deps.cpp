#include "twitter/route_deps.hpp"

#include "common/caller_integration.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "twitter/plugin.hpp"

namespace vesk::twitter {

std::function<credentials::TwitterClient(const common::Caller&)> stored_integration_client(
    const host::store::ThirdPartyIntegrationService& store, std::shared_ptr<http::Client> http,
    credentials::TwitterSettings settings, std::shared_ptr<const common::oauth::SingleFlightRefresh> refresher) {
  return [&store, http = std::move(http), settings = std::move(settings),
          refresher = std::move(refresher)](const common::Caller& caller) {
    const auto integration = common::caller_integration(store, std::string(INTEGRATION_NAME), caller);
    return credentials::TwitterClient(credentials::integration_access_token(integration, *http, settings, *refresher),
                                      http);
  };
}

}  // namespace vesk::twitter
