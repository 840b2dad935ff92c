#include "common/configured_plugin.hpp"

#include "common/caller_integration.hpp"
#include "common/exception.hpp"
#include "host/errors.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "record/record_type.hpp"
#include "record/validate.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace vesk::common {
namespace {

// A master key is the server's own, not a client's: there is no user whose
// stored credential it could act with.
class MasterKeyNotSupported : public host::VeskException {
 public:
  MasterKeyNotSupported() : host::VeskException("Master key not supported", 403) {}
};

}  // namespace

std::function<host::store::ThirdPartyIntegrationAuth(const Caller&)> stored_integration(
    const host::store::ThirdPartyIntegrationService& store, std::string connector) {
  return [&store, connector = std::move(connector)](const Caller& caller) {
    if (caller.is_master_key()) throw MasterKeyNotSupported();
    return caller_integration(store, connector, caller);
  };
}

ConfiguredIntegrationPlugin::ConfiguredIntegrationPlugin(handler::PluginInfo info,
                                                         std::shared_ptr<handler::Router> router,
                                                         const IntegrationServices& services, ConfigurationForm form)
    : ThirdPartyIntegrationPlugin(std::move(info), std::move(router), services), form_(std::move(form)) {
  if (form_.config_type == nullptr) throw std::invalid_argument("a configuration form needs its record type");
}

link_schemes::PluginAuthenticationSchemeResponse ConfiguredIntegrationPlugin::available_auth_schemes() const {
  return {{link_schemes::CustomAuthenticationScheme(form_.config_type->shared_from_this())}};
}

std::optional<std::string> ConfiguredIntegrationPlugin::initialize_authorization(const std::string&, const Caller&) {
  throw host::BadRequestException(form_.oauth_refusal);
}

std::string ConfiguredIntegrationPlugin::success_authorize_callback(const json::Object&) {
  throw host::BadRequestException(
      "OAuth2 authorization not supported by this plugin. Use initialize_custom_configuration instead.");
}

json::Value ConfiguredIntegrationPlugin::initialize_custom_configuration(const json::Object& configuration,
                                                                         const Caller& caller) {
  const auto& client = caller.client();
  const record::DynamicRecord config = record::validate(*form_.config_type, configuration);

  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = client.id;
  record.user_id = caller.user_id();
  record.connector = name();
  record.user_identifier = std::string(config.at(form_.identifier_field).as_string());
  record.auth_string = std::string(config.at(form_.secret_field).as_string());
  host::store::ThirdPartyIntegrationAuth stored;
  try {
    stored = store()->create_integration(record);
  } catch (const host::VeskException& e) {
    std::throw_with_nested(host::VeskException(form_.failed_store_prefix + e.what(), e.status_code()));
  } catch (const host::runtime::WorkStopped&) {
    throw;  // the store's lane was full, or the caller left: no fault of the configuration
  } catch (const std::exception& e) {
    std::throw_with_nested(host::VeskException(form_.failed_store_prefix + e.what(), 500));
  }
  json::Object answer;
  answer["integration_id"] = stored.id;
  answer["user_identifier"] = stored.user_identifier;
  return answer;
}

}  // namespace vesk::common
