#pragma once
// Cursor Analytics API plugin: a Cursor team's daily usage and spending, read
// from the Cursor admin API with the API key each user stores through the
// configuration form (several, each under a name of the user's choice).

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

namespace vesk::cursor_analytics {

inline constexpr std::string_view INTEGRATION_NAME = "cursor_analytics";

// What a user enters in the configuration form: both fields required texts,
// empty ones included; nothing is checked against Cursor when it is stored.
struct CursorAnalyticsConfig {
  std::string api_key;          // stored as the credential
  std::string user_identifier;  // the user's own name for this integration

  static const record::RecordType& record_type();
};

class CursorAnalyticsPlugin final : public common::ConfiguredIntegrationPlugin {
 public:
  explicit CursorAnalyticsPlugin(const server::PluginContext& context);
};

// Adds the plugin "cursor_analytics" to the server's plugin list.
void add_cursor_analytics_plugin(server::PluginList& plugins);

}  // namespace vesk::cursor_analytics
