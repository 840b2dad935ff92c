#pragma once
// One ACI plugin per app configured on the server's ACI account. The apps are
// listed once, when the server's plugin list is assembled; each becomes a
// plugin named after the app in lower case, serving that app's functions.
//
// Without REVEZU_API_KEY, or when ACI cannot list the apps, no ACI plugin is
// made and a warning says why: the rest of the server starts as usual.

#include "revezu/services/aci_client.hpp"
#include "revezu/plugin.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::host {
class ConfigService;
}  // namespace vesk::host
namespace vesk::http {
class Client;
}  // namespace vesk::http
namespace vesk::server {
class PluginList;
}  // namespace vesk::server

namespace vesk::revezu {

// The plugin of one ACI app, as a description: the host builds a
// RevezuServerPlugin bound to it like any other plugin.
struct RevezuAppPlugin {
  // "Revezu" + the app name title-cased + "Plugin": RevezuWeb_SearchPlugin.
  std::string class_name;
  // The app name in lower case: the plugin's name and route prefix.
  std::string name;
  // The app name as ACI gives it.
  std::string app_name;
  std::optional<std::string> description;
  std::optional<std::string> icon;

  [[nodiscard]] handler::PluginInfo info() const;
};

class RevezuPluginFactory {
 public:
  // Keeps a reference to `http`, which must outlive the factory.
  RevezuPluginFactory(const RevezuSettings& settings, http::Client& http);

  [[nodiscard]] const RevezuSettings& settings() const noexcept { return settings_; }

  // One description per app configuration, in ACI's order (a repeated app
  // gives two). Errors of ACI reach the caller; no partial list comes back.
  [[nodiscard]] std::vector<RevezuAppPlugin> generate_plugins();

  [[nodiscard]] static RevezuAppPlugin create_plugin_class(const std::string& app_name,
                                                           std::optional<std::string> description,
                                                           std::optional<std::string> icon);

 private:
  RevezuSettings settings_;
  AciClient aci_;
};

// Adds a plugin per app of the account to `plugins`. An app whose lower-case
// name is not made of letters, digits and "_", or that names a plugin already
// in the list, is skipped with a warning. Call it after the fixed plugins.
// The app plugins never present a stored credential, and are added as such;
// when ACI cannot list the apps, the list is told it is incomplete, and
// without REVEZU_API_KEY that the apps are not set up here (a process with
// the key may serve some).
void add_revezu_plugins(server::PluginList& plugins, const host::ConfigService& config, http::Client& http);

// The same with the process's settings and an HTTP client made from them.
void add_revezu_plugins(server::PluginList& plugins);

}  // namespace vesk::revezu
