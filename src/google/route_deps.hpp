#pragma once
// What the route groups of every Google plugin are built from, and the two
// ways a Google credential comes to act for a caller.

#include "common/default_credential.hpp"
#include "common/route_deps.hpp"
#include "google/settings.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vesk::host::store {
class ThirdPartyIntegrationService;
}
namespace vesk::google::client {
class ServiceAccountTokenCache;
}
namespace vesk::common::oauth {
class SingleFlightRefresh;
}

namespace vesk::google {
namespace credentials {
class GoogleCredentials;
}

using CredentialsPtr = std::shared_ptr<credentials::GoogleCredentials>;
using CredentialsSource = std::function<CredentialsPtr(const common::Caller&)>;
using RouteDeps = common::RouteDeps<CredentialsPtr, GoogleSettings>;

// The credential master-key callers act with; none by default. Shared by the
// plugin (which may set it) and its routes (which read it per call).
using DefaultCredentials = common::DefaultCredential<credentials::GoogleCredentials>;

// For a master key: the default credential, or UnauthorizedException when
// there is none. Otherwise the caller's client and user (the resolver's
// errors), then the integration of `connector` named by
// "x-vesk-integration", or the selected/default one:
// IntegrationDoesNotExistException (404) when there is none. The stored auth
// string becomes GoogleCredentials as it is; a token due for renewal is
// renewed through `refresher` and stored (credentials/stored_renewal.hpp). The
// services must outlive the routes.
[[nodiscard]] CredentialsSource stored_integration_credentials(
    const host::store::ThirdPartyIntegrationService& store, std::string connector,
    std::shared_ptr<const DefaultCredentials> defaults, credentials::ClientSettingsPtr client,
    std::shared_ptr<const common::oauth::SingleFlightRefresh> refresher);

// The server's service account with `scopes`, for a master key at once and
// for any other caller once it is verified (the resolver's errors); who the
// user is selects nothing.
[[nodiscard]] CredentialsSource service_account_credentials(
    std::vector<std::string> scopes, std::shared_ptr<const credentials::ServiceAccountSetting> account,
    std::shared_ptr<client::ServiceAccountTokenCache> token_cache);

}  // namespace vesk::google
