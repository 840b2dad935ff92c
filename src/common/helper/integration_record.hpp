#pragma once
// A stored integration as its owner sees it when asking for it.

#include "host/store/third_party_integration_auth.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>

namespace vesk::common::helper {

// {"id", "client_id", "user_id", "connector", "user_identifier", "auth_string",
// "auth_scopes", "selected"}. "auth_string" is `shown_auth_string` (null when
// none): each plugin decides how much of its credential the owner may see.
[[nodiscard]] json::Object integration_record_json(const host::store::ThirdPartyIntegrationAuth& record,
                                                   const std::optional<std::string>& shown_auth_string);

}  // namespace vesk::common::helper
