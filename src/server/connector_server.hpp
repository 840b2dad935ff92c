#pragma once
// The assembled server: one web application holding every plugin's routes
// under "/connectors/<plugin>", every plugin's MCP server at "/<plugin>/mcp",
// the API-key check of the identity service in front of every non-public route
// and tool, the error answers, and "/openapi.json".
// Transport (sockets) is apart: HttpServer serves `app()`, tests may drive it
// in process.

#include "handler/mcp/mcp_web_app_handler.hpp"
#include "handler/plugin.hpp"
#include "handler/web/web_app_http_handler.hpp"
#include "server/plugin_list.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace vesk::web {
class App;
}  // namespace vesk::web

namespace vesk::server {

class HostServices;

class ConnectorServer {
 public:
  static constexpr std::string_view kBasePrefix = handler::kConnectorsPrefix;

  // Creates each plugin of `plugins` in order, each with a new router, then
  // registers their routes. Throws when a plugin fails to build, carries
  // another name than it was added under, or when two plugins would serve the
  // same method and path. `services` must outlive the server.
  ConnectorServer(const HostServices& services, const PluginList& plugins);
  ~ConnectorServer();
  ConnectorServer(const ConnectorServer&) = delete;
  ConnectorServer& operator=(const ConnectorServer&) = delete;

  [[nodiscard]] const std::shared_ptr<web::App>& app() const noexcept { return app_; }
  [[nodiscard]] const handler::WebAppHttpHandler& http_handler() const noexcept { return *http_handler_; }
  [[nodiscard]] const handler::mcp::McpWebAppHandler& mcp_handler() const noexcept { return *mcp_handler_; }
  [[nodiscard]] const std::vector<std::shared_ptr<handler::Plugin>>& plugins() const noexcept { return plugins_; }
  // The plugin of that name, or null.
  [[nodiscard]] const handler::Plugin* find_plugin(std::string_view name) const noexcept;

 private:
  std::shared_ptr<web::App> app_;
  // Plugins are declared before the handler so they outlive it: a deferred
  // registration still running holds on to its plugin.
  std::vector<std::shared_ptr<handler::Plugin>> plugins_;
  std::unique_ptr<handler::WebAppHttpHandler> http_handler_;
  // Declared last so it goes first: its deferred tool creation uses plugins.
  std::unique_ptr<handler::mcp::McpWebAppHandler> mcp_handler_;
};

}  // namespace vesk::server
