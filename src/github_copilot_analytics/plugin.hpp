#pragma once
// GitHub Copilot Analytics API plugin: adds users to and removes them from the
// Copilot subscription of a GitHub organisation and lists its seats, with the
// token and organisation each user stores through the configuration form (one
// integration per organisation).

#include "common/configured_plugin.hpp"

#include <string>
#include <string_view>

namespace vesk::record {
class RecordType;
}
namespace vesk::server {
class PluginList;
struct PluginContext;
}  // namespace vesk::server

namespace vesk::github_copilot_analytics {

inline constexpr std::string_view INTEGRATION_NAME = "github_copilot_analytics";

// What a user enters in the configuration form: both fields required texts,
// empty ones included; nothing is checked against GitHub when it is stored.
struct GithubCopilotAnalyticsConfig {
  std::string github_token;  // stored as the credential
  std::string organization;  // stored letter for letter as the user identifier

  static const record::RecordType& record_type();
};

class GithubCopilotAnalyticsPlugin final : public common::ConfiguredIntegrationPlugin {
 public:
  explicit GithubCopilotAnalyticsPlugin(const server::PluginContext& context);
};

// Adds the plugin "github_copilot_analytics" to the server's plugin list.
void add_github_copilot_analytics_plugin(server::PluginList& plugins);

}  // namespace vesk::github_copilot_analytics
