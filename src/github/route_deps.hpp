#pragma once
// What the GitHub route groups are built from: the caller's outbound GitHub
// credential, the one HTTP client, the host cache, the integration store and
// the settings the revocation reads.

#include "common/default_credential.hpp"
#include "common/route_deps.hpp"
#include "github/helpers/search_launcher.hpp"

#include <memory>
#include <string_view>

namespace vesk::credentials {
class AuthenticationScheme;
}
namespace vesk::host {
class CacheService;
class ConfigService;
}  // namespace vesk::host
namespace vesk::host::store {
class ThirdPartyIntegrationService;
}
namespace vesk::host::runtime {
class Executor;
}

namespace vesk::github {

// Connector name of GitHub integrations; the plugin's name.
inline constexpr std::string_view INTEGRATION_NAME = "github";

using Credential = std::shared_ptr<const credentials::AuthenticationScheme>;

// Host services the routes use; all outlive every route.
struct GithubRouteSettings {
  host::CacheService* cache = nullptr;
  const host::store::ThirdPartyIntegrationService* store = nullptr;
  const host::ConfigService* config = nullptr;
  // The shared bounded executor fan-outs run on.
  host::runtime::Executor* executor = nullptr;
  // What the cross-repository searches run with: the task queue's workers,
  // the shared cache and the sender of callback results.
  SearchServices search;
};

using RouteDeps = common::RouteDeps<Credential, GithubRouteSettings>;

// The credential of one caller: a master key acts with the plugin's default
// credential as it is at that moment, reading no other header and asking no
// host service; any other caller is resolved to client and user (the
// resolver's errors) and acts with the bearer token stored in their GitHub
// integration, the one named by "x-vesk-integration" or else the selected or
// latest one (IntegrationDoesNotExistException, 404, when there is none).
[[nodiscard]] std::function<Credential(const common::Caller&)> github_auth_scheme(
    std::shared_ptr<const common::DefaultCredential<const credentials::AuthenticationScheme>> defaults,
    const host::store::ThirdPartyIntegrationService& store);

}  // namespace vesk::github
