#include "cursor_analytics/plugin.hpp"

#include "cursor_analytics/constants.hpp"
#include "cursor_analytics/routes/analytics.hpp"
#include "record/typed_record.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

namespace vesk::cursor_analytics {
namespace {

common::ConfigurationForm configuration_form() {
  return {&CursorAnalyticsConfig::record_type(), "api_key", "user_identifier",
          "Failed to create Cursor Analytics integration: ",
          "OAuth2 authorization not supported by this plugin. Provide a custom configuration with API key instead."};
}

}  // namespace

const record::RecordType& CursorAnalyticsConfig::record_type() {
  static const auto type =
      record::Record<CursorAnalyticsConfig>("CursorAnalyticsConfig")
          .description("Configuration for Cursor Analytics integration.\n\n"
                       "Attributes:\n"
                       "    api_key: The Cursor admin API key of the team\n"
                       "    user_identifier: A name of your choice for this integration")
          .field(&CursorAnalyticsConfig::api_key, "api_key", {.description = "Cursor API key for authentication"})
          .field(&CursorAnalyticsConfig::user_identifier, "user_identifier",
                 {.description = "The user identifier for the integration. Must be a non-empty string."})
          .build();
  return *type;
}

CursorAnalyticsPlugin::CursorAnalyticsPlugin(const server::PluginContext& context)
    : ConfiguredIntegrationPlugin({std::string(INTEGRATION_NAME), "0.1.0",
                                   "Cursor Analytics API plugin for usage and spending data", "//cursor.svg"},
                                  context.router, context.integration_services(), configuration_form()) {
  // The caller's stored key, sent by Basic authentication, exactly as stored.
  auto source = [integration = common::stored_integration(context.services.integrations(),
                                                          std::string(INTEGRATION_NAME))](const common::Caller& caller) {
    return credentials::BasicAuthAuthentication(integration(caller).auth_string.value_or(""));
  };
  const routes::RouteDeps deps{context.callers(), std::move(source), context.services.shared_http_client(),
                               routes::CursorSettings{std::string(DEFAULT_API_URL)}};
  routes::add_analytics_routes(*router(), deps);
}

void add_cursor_analytics_plugin(server::PluginList& plugins) {
  plugins.add(std::string(INTEGRATION_NAME),
              [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
                return std::make_shared<CursorAnalyticsPlugin>(context);
              });
}

}  // namespace vesk::cursor_analytics
