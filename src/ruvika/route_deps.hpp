#pragma once
// What the HR route groups are built from.

#include "common/oauth/token_refresh.hpp"
#include "common/default_credential.hpp"
#include "common/route_deps.hpp"
#include "ruvika/credentials/auth.hpp"
#include "ruvika/settings.hpp"

#include <memory>

namespace vesk::host::store {
class ThirdPartyIntegrationService;
}

namespace vesk::ruvika {

struct RuvikaRouteSettings {
  RuvikaSettings settings;
  // The integration store (a refresh writes the renewed tokens back) and the
  // single-flight refresh; both outlive the routes.
  const host::store::ThirdPartyIntegrationService* store = nullptr;
  std::shared_ptr<const common::oauth::SingleFlightRefresh> refresher;
};

using RouteDeps = common::RouteDeps<credentials::RuvikaCredentials, RuvikaRouteSettings>;

// The credential master-key callers act with; none by default.
using DefaultCredentials = common::DefaultCredential<const credentials::RuvikaCredentials>;

// A master key acts with the default credential, or is refused with 401 when
// none is set up. Any other caller: client and user (the resolver's errors),
// then the HR integration named by "x-vesk-integration" or the selected one
// (IntegrationDoesNotExistException, 404, when there is none). A stored
// text without a tenant is refused with 401 naming the account to link
// again, before anything is sent; missing tokens are the HR client's to
// handle.
[[nodiscard]] std::function<credentials::RuvikaCredentials(const common::Caller&)> stored_integration_credentials(
    const host::store::ThirdPartyIntegrationService& store, std::shared_ptr<const DefaultCredentials> defaults);

}  // namespace vesk::ruvika
