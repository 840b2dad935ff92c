#include "common/configured_plugin.hpp"

#include "host/errors.hpp"
#include "record/record_type.hpp"

#include <utility>

namespace vesk::common {

ConfiguredIntegrationPlugin::ConfiguredIntegrationPlugin(
    handler::PluginInfo info, std::shared_ptr<handler::Router> router, helper::ConfigurationForm form,
    std::string oauth_refusal, const host::identity::ClientAwareService& client_aware_service,
    const host::identity::VerifyTokenService& token_service,
    const host::store::ThirdPartyIntegrationService& integrations)
    : ThirdPartyIntegrationPlugin(std::move(info), std::move(router)),
      integrations_(std::make_shared<const helper::ConfiguredIntegrations>(std::move(form), client_aware_service,
                                                                           token_service, integrations)),
      oauth_refusal_(std::move(oauth_refusal)) {}

auth::PluginAuthenticationSchemeResponse ConfiguredIntegrationPlugin::available_auth_schemes() const {
  return {{auth::CustomAuthenticationScheme(integrations_->form().config_type->shared_from_this())}};
}

std::string ConfiguredIntegrationPlugin::initialize_authorization(const std::string&,
                                                                  const handler::ExposedDefaultHeaders&) {
  throw host::BadRequestException(oauth_refusal_);
}

std::string ConfiguredIntegrationPlugin::success_authorize_callback(const json::Object&) {
  throw host::BadRequestException(
      "OAuth2 authorization not supported by this plugin. Use initialize_custom_configuration instead.");
}

json::Value ConfiguredIntegrationPlugin::initialize_custom_configuration(
    const json::Object& configuration, const handler::ExposedDefaultHeaders& headers) {
  return integrations_->store_configuration(configuration, headers);
}

void ConfiguredIntegrationPlugin::remove_integration(const std::string& user_identifier,
                                                     const handler::ExposedDefaultHeaders& headers) {
  integrations_->remove(user_identifier, headers);
}

bool ConfiguredIntegrationPlugin::user_has_integration(const handler::ExposedDefaultHeaders& headers) {
  return integrations_->has_any(headers);
}

void ConfiguredIntegrationPlugin::select_integration(const std::string& user_identifier,
                                                     const handler::ExposedDefaultHeaders& headers) {
  integrations_->select(user_identifier, headers);
}

json::Value ConfiguredIntegrationPlugin::get_integration(const std::string& user_identifier,
                                                         const handler::ExposedDefaultHeaders& headers) {
  return integrations_->get(user_identifier, headers);
}

}  // namespace vesk::common
