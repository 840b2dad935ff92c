#pragma once
// GitHub Copilot Analytics API plugin: adds users to and removes them from the
// Copilot subscription of a GitHub organisation and lists its seats, with the
// token and organisation each user stores through the configuration form (one
// integration per organisation).

#include "common/configured_plugin.hpp"

namespace vesk::server {
class PluginList;
struct PluginContext;
}  // namespace vesk::server

namespace vesk::github_copilot_analytics {

class GithubCopilotAnalyticsPlugin final : public common::ConfiguredIntegrationPlugin {
 public:
  // Keeps references to the host services, which outlive every plugin.
  explicit GithubCopilotAnalyticsPlugin(const server::PluginContext& context);
};

// Adds the plugin "github_copilot_analytics" to the server's plugin list.
void add_github_copilot_analytics_plugin(server::PluginList& plugins);

}  // namespace vesk::github_copilot_analytics
