#include "github_copilot_analytics/plugin.hpp"

#include "github_copilot_analytics/constants.hpp"
#include "github_copilot_analytics/requests/configuration.hpp"
#include "github_copilot_analytics/router.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

namespace vesk::github_copilot_analytics {
namespace {

handler::PluginInfo plugin_info() {
  return {std::string(kPluginName), std::string(kPluginVersion), std::string(kPluginDescription),
          std::string(kPluginIcon)};
}

common::helper::ConfigurationForm configuration_form() {
  return {std::string(kPluginName), &requests::GithubCopilotAnalyticsConfig::record_type(), "github_token",
          "organization", "Failed to create GitHub Copilot Analytics integration: "};
}

}  // namespace

GithubCopilotAnalyticsPlugin::GithubCopilotAnalyticsPlugin(const server::PluginContext& context)
    : ConfiguredIntegrationPlugin(plugin_info(), context.router, configuration_form(),
                                  "OAuth2 authorization not supported by this plugin. Provide a custom configuration "
                                  "with GitHub token and organization instead.",
                                  context.services.client_aware_service(), context.services.verify_token_service(),
                                  context.services.integrations()) {
  (void)GithubCopilotAnalyticsRouter(router(), integrations(), context.services.shared_http_client());
}

void add_github_copilot_analytics_plugin(server::PluginList& plugins) {
  plugins.add(std::string(kPluginName), [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
    return std::make_shared<GithubCopilotAnalyticsPlugin>(context);
  });
}

}  // namespace vesk::github_copilot_analytics
