#pragma once
// Google Drive API plugin: the Google OAuth link with the Drive scopes, and
// the Drive file, download, permission and recent-file routes.

#include "google/plugin.hpp"

#include <string_view>

namespace vesk::google_drive {

inline constexpr std::string_view INTEGRATION_NAME = "google_drive";

class GoogleDriveApiPlugin : public google::GoogleApiPlugin {
 public:
  // The three base scopes, then full Drive access (files, permissions,
  // revisions and the download operation all need it).
  [[nodiscard]] static const std::vector<std::string>& drive_scope();

  explicit GoogleDriveApiPlugin(const server::PluginContext& context);
};

void add_google_drive_plugin(server::PluginList& plugins);

}  // namespace vesk::google_drive
