#pragma once
// Google Admin API Plugin: lists the Google Workspace groups of one user
// through the server's service account, for every caller that passes the key
// check. It links no accounts: its integration operations do nothing.

#include "common/plugin.hpp"

#include <string_view>

namespace vesk::server {
class PluginList;
struct PluginContext;
}  // namespace vesk::server

namespace vesk::google_admin {

inline constexpr std::string_view INTEGRATION_NAME = "google_admin";
// Read-only access to the Directory's groups.
inline constexpr std::string_view kGroupReadonlyScope = "https://www.googleapis.com/auth/admin.directory.group.readonly";

class GoogleAdminApiPlugin final : public common::ThirdPartyIntegrationPlugin {
 public:
  explicit GoogleAdminApiPlugin(const server::PluginContext& context);
};

// Adds the plugin "google_admin" to the server's plugin list.
void add_google_admin_plugin(server::PluginList& plugins);

}  // namespace vesk::google_admin
