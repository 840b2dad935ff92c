#include "sql/route_deps.hpp"

#include "common/exception.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "sql/constants.hpp"

namespace vesk::sql {

std::function<ActiveConnection(const common::Caller&)> active_connection(
    const host::store::ThirdPartyIntegrationService& store) {
  return [&store](const common::Caller& caller) -> ActiveConnection {
    common::refuse_master_key(caller);
    const auto record = store.get_specific_or_default_integration(caller.client().id, caller.user_id(),
                                                                  std::string(INTEGRATION_NAME), caller.integration());
    if (!record) throw common::IntegrationDoesNotExistException(INTEGRATION_NAME, caller.integration().value_or("DEFAULT"));
    return {record->id, record->auth_string.value_or("")};
  };
}

}  // namespace vesk::sql
