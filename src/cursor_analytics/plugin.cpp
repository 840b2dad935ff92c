#include "cursor_analytics/plugin.hpp"

#include "cursor_analytics/constants.hpp"
#include "cursor_analytics/requests/configuration.hpp"
#include "cursor_analytics/router.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

namespace vesk::cursor_analytics {
namespace {

handler::PluginInfo plugin_info() {
  return {std::string(kPluginName), std::string(kPluginVersion), std::string(kPluginDescription),
          std::string(kPluginIcon)};
}

common::helper::ConfigurationForm configuration_form() {
  return {std::string(kPluginName), &requests::CursorAnalyticsConfig::record_type(), "api_key", "user_identifier",
          "Failed to create Cursor Analytics integration: "};
}

}  // namespace

CursorAnalyticsPlugin::CursorAnalyticsPlugin(const server::PluginContext& context)
    : ConfiguredIntegrationPlugin(
          plugin_info(), context.router, configuration_form(),
          "OAuth2 authorization not supported by this plugin. Provide a custom configuration with API key instead.",
          context.services.client_aware_service(), context.services.verify_token_service(),
          context.services.integrations()) {
  (void)CursorAnalyticsRouter(router(), integrations(), context.services.shared_http_client());
}

void add_cursor_analytics_plugin(server::PluginList& plugins) {
  plugins.add(std::string(kPluginName), [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
    return std::make_shared<CursorAnalyticsPlugin>(context);
  });
}

}  // namespace vesk::cursor_analytics
