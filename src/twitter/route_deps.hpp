#pragma once
// What the X route groups are built from: the caller's X client, resolved
// from the stored integration with its token renewed when due.

#include "common/oauth/token_refresh.hpp"
#include "common/route_deps.hpp"
#include "twitter/credentials/auth.hpp"
#include "twitter/credentials/token.hpp"

#include <memory>

namespace vesk::host::store {
class ThirdPartyIntegrationService;
}

namespace vesk::twitter {

struct TwitterRouteSettings {};

using RouteDeps = common::RouteDeps<credentials::TwitterClient, TwitterRouteSettings>;

// No master-key path: every caller is a client's user (the resolver's errors,
// "Not a valid client ..." for a master key) with an X integration of their
// own, the one named by "x-vesk-integration" or the selected one
// (IntegrationDoesNotExistException, 404, when there is none). The store,
// client and refresher outlive the routes.
[[nodiscard]] std::function<credentials::TwitterClient(const common::Caller&)> stored_integration_client(
    const host::store::ThirdPartyIntegrationService& store, std::shared_ptr<http::Client> http,
    credentials::TwitterSettings settings, std::shared_ptr<const common::oauth::SingleFlightRefresh> refresher);

}  // namespace vesk::twitter
