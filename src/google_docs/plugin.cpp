#include "google_docs/plugin.hpp"

#include "google_docs/routes/comments.hpp"
#include "google_docs/routes/documents.hpp"
#include "server/plugin_list.hpp"

namespace vesk::google_docs {

const std::vector<std::string>& GoogleDocsApiPlugin::docs_scope() {
  static const std::vector<std::string> scope = [] {
    std::vector<std::string> all = google::GoogleApiPlugin::base_scope();
    all.emplace_back("https://www.googleapis.com/auth/documents");
    all.emplace_back("https://www.googleapis.com/auth/drive");
    all.emplace_back("https://www.googleapis.com/auth/drive.file");
    return all;
  }();
  return scope;
}

GoogleDocsApiPlugin::GoogleDocsApiPlugin(const server::PluginContext& context)
    : GoogleApiPlugin(context, {std::string(INTEGRATION_NAME), "0.1.0", "Google Docs API plugin", "//gdocs.png"},
                      docs_scope(), [](handler::Router& router, const google::RouteDeps& deps) {
                        routes::add_document_routes(router, deps);
                        routes::add_comment_routes(router, deps);
                      }) {}

void add_google_docs_plugin(server::PluginList& plugins) {
  plugins.add(std::string(INTEGRATION_NAME),
              [](const server::PluginContext& context) -> std::shared_ptr<handler::Plugin> {
                return std::make_shared<GoogleDocsApiPlugin>(context);
              });
}

}  // namespace vesk::google_docs
