#pragma once
// How the plugin answers about stored connections.

#include "host/store/third_party_integration_auth.hpp"
#include "json/json.hpp"

namespace vesk::sql::responses {

// {"configuration_id": id, "configuration_name": the configuration hash}
[[nodiscard]] json::Object configuration_saved(const host::store::ThirdPartyIntegrationAuth& record);

// The stored record, its connection URL with the password masked: a stored
// credential is never answered in clear.
[[nodiscard]] json::Object stored_connection(const host::store::ThirdPartyIntegrationAuth& record);

}  // namespace vesk::sql::responses
