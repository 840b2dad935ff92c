#include "google_admin/plugin.hpp"

#include "google/client/service_account.hpp"
#include "google_admin/router.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

namespace vesk::google_admin {

GoogleAdminApiPlugin::GoogleAdminApiPlugin(const server::PluginContext& context)
    : common::ThirdPartyIntegrationPlugin({std::string(kName), "0.1.0", "Google Admin API plugin", "//google.png"},
                                          context.router),
      scope_{std::string(kGroupReadonlyScope)},
      token_cache_(std::make_shared<google::client::ServiceAccountTokenCache>()) {
  const auto& services = context.services;
  (void)GoogleAdminApiRoutes(scope_, router(), services.config(), services.client_aware_service(),
                             services.verify_token_service(), services.shared_http_client(), token_cache_);
}

std::string GoogleAdminApiPlugin::initialize_authorization(const std::string&, const handler::ExposedDefaultHeaders&) {
  return {};
}

json::Value GoogleAdminApiPlugin::initialize_custom_configuration(const json::Object&,
                                                                  const handler::ExposedDefaultHeaders&) {
  return nullptr;
}

std::string GoogleAdminApiPlugin::success_authorize_callback(const json::Object&) { return {}; }

void GoogleAdminApiPlugin::remove_integration(const std::string&, const handler::ExposedDefaultHeaders&) {}

bool GoogleAdminApiPlugin::user_has_integration(const handler::ExposedDefaultHeaders&) { return false; }

void GoogleAdminApiPlugin::select_integration(const std::string&, const handler::ExposedDefaultHeaders&) {}

json::Value GoogleAdminApiPlugin::get_integration(const std::string&, const handler::ExposedDefaultHeaders&) {
  return nullptr;
}

void add_google_admin_plugin(server::PluginList& plugins) {
  plugins.add(std::string(GoogleAdminApiPlugin::kName),
              [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
                return std::make_shared<GoogleAdminApiPlugin>(context);
              });
}

}  // namespace vesk::google_admin
