#include "common/helper/integration_record.hpp"

namespace vesk::common::helper {

json::Object integration_record_json(const host::store::ThirdPartyIntegrationAuth& record,
                                     const std::optional<std::string>& shown_auth_string) {
  json::Array scopes;
  for (const auto& scope : record.auth_scopes) scopes.emplace_back(scope);
  json::Object out;
  out["id"] = record.id;
  out["client_id"] = record.client_id;
  out["user_id"] = record.user_id;
  out["connector"] = record.connector;
  out["user_identifier"] = record.user_identifier;
  out["auth_string"] = shown_auth_string ? json::Value(*shown_auth_string) : json::Value(nullptr);
  out["auth_scopes"] = std::move(scopes);
  out["selected"] = record.selected;
  return out;
}

}  // namespace vesk::common::helper
