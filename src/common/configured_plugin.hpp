#pragma once
// The base of plugins whose users connect an outside service by storing a key
// or token through a configuration form: no OAuth flow, one custom scheme,
// and every integration operation done by helper::ConfiguredIntegrations.
// A plugin gives its form and registers its own operation routes.

#include "common/helper/configured_integrations.hpp"
#include "common/plugin.hpp"

#include <memory>
#include <string>

namespace vesk::host::identity {
class ClientAwareService;
class VerifyTokenService;
}  // namespace vesk::host::identity
namespace vesk::host::store {
class ThirdPartyIntegrationService;
}  // namespace vesk::host::store

namespace vesk::common {

class ConfiguredIntegrationPlugin : public ThirdPartyIntegrationPlugin {
 public:
  // Keeps references to the host services, which outlive every plugin.
  // `oauth_refusal` is the message that turns an OAuth 2.0 start away.
  ConfiguredIntegrationPlugin(handler::PluginInfo info, std::shared_ptr<handler::Router> router,
                              helper::ConfigurationForm form, std::string oauth_refusal,
                              const host::identity::ClientAwareService& client_aware_service,
                              const host::identity::VerifyTokenService& token_service,
                              const host::store::ThirdPartyIntegrationService& integrations);

  // One custom scheme whose configuration is the form's record.
  [[nodiscard]] auth::PluginAuthenticationSchemeResponse available_auth_schemes() const override;

  // Both refused (400): integrations come from a configuration only.
  std::string initialize_authorization(const std::string& callback_url,
                                       const handler::ExposedDefaultHeaders& headers) override;
  std::string success_authorize_callback(const json::Object& arguments) override;

  // {"integration_id", "user_identifier"} of the stored record.
  json::Value initialize_custom_configuration(const json::Object& configuration,
                                              const handler::ExposedDefaultHeaders& headers) override;
  void remove_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) override;
  bool user_has_integration(const handler::ExposedDefaultHeaders& headers) override;
  void select_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) override;
  // The record with its credential masked, for clients allowed to read
  // integrations only.
  json::Value get_integration(const std::string& user_identifier,
                              const handler::ExposedDefaultHeaders& headers) override;

 protected:
  // Shared with the plugin's route functions, which resolve their callers with it.
  [[nodiscard]] const std::shared_ptr<const helper::ConfiguredIntegrations>& integrations() const noexcept {
    return integrations_;
  }

 private:
  std::shared_ptr<const helper::ConfiguredIntegrations> integrations_;
  std::string oauth_refusal_;
};

}  // namespace vesk::common
