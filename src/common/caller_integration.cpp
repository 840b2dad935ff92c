#include "common/caller_integration.hpp"

#include "common/exception.hpp"
#include "host/store/third_party_integration_service.hpp"

#include <utility>

namespace vesk::common {

host::store::ThirdPartyIntegrationAuth caller_integration(const host::store::ThirdPartyIntegrationService& store,
                                                          const std::string& connector, const Caller& caller) {
  auto record =
      store.get_specific_or_default_integration(caller.client().id, caller.user_id(), connector, caller.integration());
  if (!record) throw IntegrationDoesNotExistException(connector, caller.integration());
  return std::move(*record);
}

}  // namespace vesk::common
