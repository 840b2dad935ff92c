#include "github_copilot_analytics/plugin.hpp"

#include "github_copilot_analytics/routes/copilot.hpp"
#include "record/typed_record.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

namespace vesk::github_copilot_analytics {
namespace {

common::ConfigurationForm configuration_form() {
  return {&GithubCopilotAnalyticsConfig::record_type(), "github_token", "organization",
          "Failed to create GitHub Copilot Analytics integration: ",
          "OAuth2 authorization not supported by this plugin. Provide a custom configuration with GitHub token and "
          "organization instead."};
}

}  // namespace

const record::RecordType& GithubCopilotAnalyticsConfig::record_type() {
  static const auto type =
      record::Record<GithubCopilotAnalyticsConfig>("GithubCopilotAnalyticsConfig")
          .description("Configuration for GitHub Copilot Analytics integration.\n\n"
                       "Attributes:\n"
                       "    github_token: A GitHub token allowed to manage the organization's Copilot seats\n"
                       "    organization: The GitHub organization whose seats are managed")
          .field(&GithubCopilotAnalyticsConfig::github_token, "github_token",
                 {.description = "GitHub Personal Access Token with manage_billing:copilot or read:org scope"})
          .field(&GithubCopilotAnalyticsConfig::organization, "organization",
                 {.description = "GitHub organization name"})
          .build();
  return *type;
}

GithubCopilotAnalyticsPlugin::GithubCopilotAnalyticsPlugin(const server::PluginContext& context)
    : ConfiguredIntegrationPlugin({std::string(INTEGRATION_NAME), "0.1.0",
                                   "GitHub Copilot Analytics API plugin for managing users and seats",
                                   "//github_mark.svg"},
                                  context.router, context.integration_services(), configuration_form()) {
  // The stored token as a bearer credential, and the organisation stored as
  // the integration's user identifier.
  auto source = [integration = common::stored_integration(context.services.integrations(),
                                                          std::string(INTEGRATION_NAME))](const common::Caller& caller) {
    auto record = integration(caller);
    return routes::CopilotAccess{credentials::BearerTokenAuthentication(record.auth_string.value_or("")),
                                 std::move(record.user_identifier)};
  };
  const routes::RouteDeps deps{context.callers(), std::move(source), context.services.shared_http_client(), {}};
  routes::add_copilot_routes(*router(), deps);
}

void add_github_copilot_analytics_plugin(server::PluginList& plugins) {
  plugins.add(std::string(INTEGRATION_NAME),
              [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
                return std::make_shared<GithubCopilotAnalyticsPlugin>(context);
              });
}

}  // namespace vesk::github_copilot_analytics
