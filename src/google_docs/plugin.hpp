#pragma once
// Google Docs API plugin: the Google OAuth link with the Docs and Drive
// scopes, and the document and comment routes.

#include "google/plugin.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vesk::google_docs {

inline constexpr std::string_view INTEGRATION_NAME = "google_docs";

class GoogleDocsApiPlugin : public google::GoogleApiPlugin {
 public:
  // The three base scopes, then documents, drive and drive.file.
  [[nodiscard]] static const std::vector<std::string>& docs_scope();

  explicit GoogleDocsApiPlugin(const server::PluginContext& context);
};

void add_google_docs_plugin(server::PluginList& plugins);

}  // namespace vesk::google_docs
