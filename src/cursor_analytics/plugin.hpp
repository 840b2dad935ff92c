#pragma once
// Cursor Analytics API plugin: a Cursor team's daily usage and spending, read
// from the Cursor admin API with the API key each user stores through the
// configuration form (several, each under a name of the user's choice).

#include "common/configured_plugin.hpp"

namespace vesk::server {
class PluginList;
struct PluginContext;
}  // namespace vesk::server

namespace vesk::cursor_analytics {

class CursorAnalyticsPlugin final : public common::ConfiguredIntegrationPlugin {
 public:
  // Keeps references to the host services, which outlive every plugin.
  explicit CursorAnalyticsPlugin(const server::PluginContext& context);
};

// Adds the plugin "cursor_analytics" to the server's plugin list.
void add_cursor_analytics_plugin(server::PluginList& plugins);

}  // namespace vesk::cursor_analytics
