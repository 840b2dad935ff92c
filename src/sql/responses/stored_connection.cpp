#include "sql/responses/stored_connection.hpp"

#include "common/helper/integration_record.hpp"
#include "sql/services/url_service.hpp"

#include <optional>
#include <string>

namespace vesk::sql::responses {

json::Object configuration_saved(const host::store::ThirdPartyIntegrationAuth& record) {
  json::Object out;
  out["configuration_id"] = record.id;
  out["configuration_name"] = record.user_identifier;
  return out;
}

json::Object stored_connection(const host::store::ThirdPartyIntegrationAuth& record) {
  std::optional<std::string> masked;
  if (record.auth_string) masked = services::mask_url_password(*record.auth_string);
  return common::helper::integration_record_json(record, masked);
}

}  // namespace vesk::sql::responses
