#include "google_admin/plugin.hpp"

#include "google/client/service_account.hpp"
#include "google/route_deps.hpp"
#include "google_admin/routes/groups.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

namespace vesk::google_admin {

GoogleAdminApiPlugin::GoogleAdminApiPlugin(const server::PluginContext& context)
    : ThirdPartyIntegrationPlugin({std::string(INTEGRATION_NAME), "0.1.0", "Google Admin API plugin", "//google.png"},
                                  context.router) {
  auto settings = google::GoogleSettings::from_config(context.services.config());
  // Service-account tokens outlive single calls, so each call does not mint one.
  auto source = google::service_account_credentials({std::string(kGroupReadonlyScope)},
                                                    settings.service_account,
                                                    std::make_shared<google::client::ServiceAccountTokenCache>());
  const google::RouteDeps deps{context.callers(), std::move(source), context.services.shared_http_client(),
                               std::move(settings)};
  routes::add_groups_routes(*router(), deps);
}

void add_google_admin_plugin(server::PluginList& plugins) {
  plugins.add(std::string(INTEGRATION_NAME),
              [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
                return std::make_shared<GoogleAdminApiPlugin>(context);
              });
}

}  // namespace vesk::google_admin
