#pragma once
// The base every plugin derives from, and the table from which the host gives each plugin
// what it needs before the plugin is constructed (its own, new Router).

#include "handler/header.hpp"
#include "handler/router.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::mcp_protocol {
class Context;
class Server;
}  // namespace vesk::mcp_protocol

namespace vesk::handler {

class RemoteToolsPlugin;

// The caller of an MCP tool call, as route functions see callers.
using McpCallerHeaders = std::function<ExposedDefaultHeaders(mcp_protocol::Context&)>;

// What a plugin that links accounts offers an MCP server beside the tools made
// from its routes: the tools that start a link and tell whether one exists.
class IntegrationTools {
 public:
  virtual ~IntegrationTools() = default;
  // `server` and `caller_headers` are the plugin's MCP server and how that
  // server completes a tool call's headers; the plugin must outlive the tools.
  virtual void add_integration_tools(mcp_protocol::Server& server, McpCallerHeaders caller_headers) = 0;
};

// Where the web handler serves every plugin's routes: kConnectorsPrefix +
// plugin name + route path.
inline constexpr std::string_view kConnectorsPrefix = "/connectors/";

// `api_url` + kConnectorsPrefix + `plugin` + "/success-authorize-callback": the
// redirect URI a plugin registers with an OAuth provider.
[[nodiscard]] inline std::string authorize_redirect_uri(std::string_view api_url, std::string_view plugin) {
  return std::string(api_url) + std::string(kConnectorsPrefix) + std::string(plugin) + "/success-authorize-callback";
}

struct PluginInfo {
  std::string name;
  std::string version;
  std::string description;
  std::string icon;
};

class Plugin {
 public:
  // `router` is the one the host made for it (PluginHandler::make_router); a plugin
  // registers its routes on it and never makes its own.
  Plugin(PluginInfo info, std::shared_ptr<Router> router) : info_(std::move(info)), router_(std::move(router)) {}
  virtual ~Plugin() = default;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return info_.name; }
  [[nodiscard]] const std::string& version() const noexcept { return info_.version; }
  [[nodiscard]] const std::string& description() const noexcept { return info_.description; }
  [[nodiscard]] const std::string& icon() const noexcept { return info_.icon; }
  // May be null for a plugin that serves no routes.
  [[nodiscard]] const std::shared_ptr<Router>& router() const noexcept { return router_; }
  // The MCP integration tools of a plugin that links accounts; null for one
  // that links none.
  [[nodiscard]] virtual IntegrationTools* integration_endpoints() { return nullptr; }
  // A plugin whose routes are partly loaded later (a remote tool catalogue); null for
  // one whose routes are all there at once.
  [[nodiscard]] virtual RemoteToolsPlugin* remote_tools() { return nullptr; }

 private:
  PluginInfo info_;
  std::shared_ptr<Router> router_;
};

// What the host asks of every plugin handler.
class PluginHandler {
 public:
  virtual ~PluginHandler() = default;

  // A new, empty router for one plugin.
  [[nodiscard]] virtual std::shared_ptr<Router> make_router() const { return std::make_shared<Router>(); }
  // Called for every plugin the host gives this handler.
  virtual void initialize_plugin(Plugin& plugin) = 0;
};

}  // namespace vesk::handler
