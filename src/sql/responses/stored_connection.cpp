#include "sql/responses/stored_connection.hpp"

#include "sql/services/url_service.hpp"

namespace vesk::sql::responses {

json::Object configuration_saved(const host::store::ThirdPartyIntegrationAuth& record) {
  json::Object out;
  out["configuration_id"] = record.id;
  out["configuration_name"] = record.user_identifier;
  return out;
}

json::Object stored_connection(const host::store::ThirdPartyIntegrationAuth& record) {
  json::Array scopes;
  for (const auto& scope : record.auth_scopes) scopes.emplace_back(scope);
  json::Object out;
  out["id"] = record.id;
  out["client_id"] = record.client_id;
  out["user_id"] = record.user_id;
  out["connector"] = record.connector;
  out["user_identifier"] = record.user_identifier;
  out["auth_string"] =
      record.auth_string ? json::Value(services::mask_url_password(*record.auth_string)) : json::Value(nullptr);
  out["auth_scopes"] = std::move(scopes);
  out["selected"] = record.selected;
  return out;
}

}  // namespace vesk::sql::responses
