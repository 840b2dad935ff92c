#pragma once
// The base every plugin derives from, and the table from which the host gives each plugin
// what it needs before the plugin is constructed (its own, new Router).

#include "handler/router.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::common {
class IntegrationEndpoints;
}

namespace vesk::handler {

class RemoteToolsPlugin;

// Where the web handler serves every plugin's routes: kConnectorsPrefix +
// plugin name + route path.
inline constexpr std::string_view kConnectorsPrefix = "/connectors/";

// The server's public base address (setting), in front of every address this
// server hands out for browsers to come back to.
inline constexpr std::string_view VESK_API_URL = "VESK_API_URL";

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
  // The integration operations (start, check, select, remove, get) of a plugin that
  // links accounts, for the MCP integration tools; null for one that links none.
  [[nodiscard]] virtual common::IntegrationEndpoints* integration_endpoints() { return nullptr; }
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
