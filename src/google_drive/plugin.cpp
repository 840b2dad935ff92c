#include "google_drive/plugin.hpp"

#include "google_drive/routes/files.hpp"
#include "google_drive/routes/markdown.hpp"
#include "google_drive/routes/permissions.hpp"
#include "google_drive/routes/summary.hpp"
#include "server/plugin_list.hpp"

namespace vesk::google_drive {

const std::vector<std::string>& GoogleDriveApiPlugin::drive_scope() {
  static const std::vector<std::string> scope = [] {
    std::vector<std::string> all = google::GoogleApiPlugin::base_scope();
    all.emplace_back("https://www.googleapis.com/auth/drive");
    return all;
  }();
  return scope;
}

GoogleDriveApiPlugin::GoogleDriveApiPlugin(const server::PluginContext& context)
    : GoogleApiPlugin(context, {std::string(INTEGRATION_NAME), "0.1.0", "Google Drive API plugin", "//google.png"},
                      drive_scope(), [&context](handler::Router& router, const google::RouteDeps& deps) {
                        routes::add_file_routes(router, deps);
                        routes::add_markdown_routes(router, deps);
                        routes::add_permission_routes(router, deps);
                        routes::add_recent_routes(router, deps);
                        routes::add_summary_routes(router, deps, context.services);
                      }) {}

void add_google_drive_plugin(server::PluginList& plugins) {
  plugins.add(std::string(INTEGRATION_NAME),
              [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
                return std::make_shared<GoogleDriveApiPlugin>(context);
              });
}

}  // namespace vesk::google_drive
