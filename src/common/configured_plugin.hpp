#pragma once
// The base of plugins whose users connect an outside service by storing a key
// or token through a configuration form instead of an OAuth flow: one custom
// scheme, one stored record per configuration, and the caller's stored
// record as what their routes act with. Select, check, remove and get come
// from ThirdPartyIntegrationPlugin (get shows the record without its
// credential).

#include "common/caller.hpp"
#include "common/plugin.hpp"
#include "host/store/third_party_integration_auth.hpp"

#include <functional>
#include <optional>
#include <string>

namespace vesk::host::store {
class ThirdPartyIntegrationService;
}  // namespace vesk::host::store
namespace vesk::record {
class RecordType;
}  // namespace vesk::record

namespace vesk::common {

struct ConfigurationForm {
  // The record a configuration must validate into; it holds both fields below
  // as required texts.
  const record::RecordType* config_type = nullptr;
  // The configuration field stored as the credential (`auth_string`).
  std::string secret_field;
  // The configuration field stored as `user_identifier`.
  std::string identifier_field;
  // Begins the message of a store that failed ("Failed to create ... integration: ").
  std::string failed_store_prefix;
  // Turns an OAuth 2.0 start away (400).
  std::string oauth_refusal;
};

// The caller's record of `connector` that a route acts with: the one named by
// "x-vesk-integration", else the selected or latest one. A master key is
// refused (403 "Master key not supported") before any host service is asked,
// since it acts for no user; then the caller's own errors;
// IntegrationDoesNotExistException (404, naming the identifier, or saying none is linked) when
// there is no such record. `store` must outlive the routes.
[[nodiscard]] std::function<host::store::ThirdPartyIntegrationAuth(const Caller&)> stored_integration(
    const host::store::ThirdPartyIntegrationService& store, std::string connector);

class ConfiguredIntegrationPlugin : public ThirdPartyIntegrationPlugin {
 public:
  ConfiguredIntegrationPlugin(handler::PluginInfo info, std::shared_ptr<handler::Router> router,
                              const IntegrationServices& services, ConfigurationForm form);

  // One custom scheme whose configuration is the form's record.
  [[nodiscard]] link_schemes::PluginAuthenticationSchemeResponse available_auth_schemes() const override;

  // Both refused (400): integrations come from a configuration only.
  std::optional<std::string> initialize_authorization(const std::string& callback_url, const Caller& caller) override;
  std::string success_authorize_callback(const json::Object& arguments) override;

  // Stores the configuration as one record with no scopes; answers
  // {"integration_id", "user_identifier"} of the stored record. The caller is
  // resolved first (their errors), then the configuration is validated
  // (record::ValidationError, 422; entries that name no field are ignored),
  // and only then the store is asked; its refusal comes back as a
  // VeskException with its status (409 for an identifier the user already
  // holds, 500 for anything but a VeskException) and the failed-store prefix
  // followed by its message. Nothing is sent to the outside service.
  json::Value initialize_custom_configuration(const json::Object& configuration, const Caller& caller) override;

 private:
  ConfigurationForm form_;
};

}  // namespace vesk::common
