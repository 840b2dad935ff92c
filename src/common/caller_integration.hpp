#pragma once
// Which stored account a route acts with for its caller. Every plugin that
// keeps accounts in the integration store picks it the same way, so the
// "x-vesk-integration" header and the 404 read alike everywhere.

#include "common/caller.hpp"
#include "host/store/third_party_integration_auth.hpp"

#include <string>

namespace vesk::host::store {
class ThirdPartyIntegrationService;
}  // namespace vesk::host::store

namespace vesk::common {

// The caller's record of `connector`: the one named by "x-vesk-integration",
// else the selected or latest one. The caller's own errors (client, user);
// IntegrationDoesNotExistException (404, naming the identifier, or saying none is linked) when
// there is no such record. For a client's user: a master key is the caller's
// to handle first.
[[nodiscard]] host::store::ThirdPartyIntegrationAuth caller_integration(
    const host::store::ThirdPartyIntegrationService& store, const std::string& connector, const Caller& caller);

}  // namespace vesk::common
