#include "revezu/factory.hpp"

#include "common/remote/plugin.hpp"
#include "host/config_service.hpp"
#include "host/logging.hpp"
#include "http/client.hpp"
#include "record/title.hpp"
#include "revezu/constants.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"

#include <cctype>
#include <exception>
#include <memory>
#include <utility>

namespace vesk::revezu {
namespace {

std::shared_ptr<spdlog::logger> revezu_log() { return host::logger("revezu"); }

std::optional<std::string> optional_text(const json::Object& object, std::string_view key) {
  const json::Value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

handler::PluginInfo RevezuAppPlugin::info() const {
  return handler::PluginInfo{name, std::string(kPluginVersion), description.value_or(""), icon.value_or("")};
}

RevezuPluginFactory::RevezuPluginFactory(const RevezuSettings& settings, http::Client& http)
    : settings_(settings), aci_(http, settings.api_key, settings.base_url) {}

std::vector<RevezuAppPlugin> RevezuPluginFactory::generate_plugins() {
  std::vector<RevezuAppPlugin> plugins;
  for (const auto& configuration : aci_.list_app_configurations()) {
    const json::Value* app_name = configuration.is_object() ? configuration.get_object().if_contains("app_name") : nullptr;
    if (app_name == nullptr || !app_name->is_string()) throw AciError("ACI listed an app configuration without app_name");
    const std::string name(app_name->get_string());
    const json::Object details = aci_.get_app(name);
    plugins.push_back(create_plugin_class(name, optional_text(details, "description"), optional_text(details, "logo")));
  }
  return plugins;
}

RevezuAppPlugin RevezuPluginFactory::create_plugin_class(const std::string& app_name,
                                                         std::optional<std::string> description,
                                                         std::optional<std::string> icon) {
  return RevezuAppPlugin{"Revezu" + record::title_case(app_name) + "Plugin", lower_case(app_name), app_name,
                         std::move(description), std::move(icon)};
}

void add_revezu_plugins(server::PluginList& plugins, const host::ConfigService& config, http::Client& http) {
  const std::optional<RevezuSettings> settings = RevezuSettings::from_config(config);
  if (!settings) {
    revezu_log()->warn("{} is not set: the ACI app plugins are not created", REVEZU_API_KEY);
    plugins.note_not_set_up();
    return;
  }
  std::vector<RevezuAppPlugin> apps;
  try {
    RevezuPluginFactory factory(*settings, http);
    apps = factory.generate_plugins();
  } catch (const std::exception& e) {
    revezu_log()->warn("The ACI apps could not be listed, so the ACI app plugins are not created: {}", e.what());
    plugins.note_unlisted(std::string("the ACI apps could not be listed: ") + e.what());
    return;
  }
  for (RevezuAppPlugin& app : apps) {
    if (!common::remote::RemoteServerPlugin::is_servable_tool_key(app.name)) {
      revezu_log()->warn("Skipping ACI app '{}': a plugin name must be made of letters, digits and \"_\"", app.app_name);
      continue;
    }
    if (plugins.contains(app.name)) {
      revezu_log()->warn("Skipping ACI app '{}': a plugin named {} is already served", app.app_name, app.name);
      continue;
    }
    const std::string name = app.name;
    plugins.add(name, [app = std::move(app), settings = *settings](const server::PluginContext& context) {
      const server::HostServices& services = context.services;
      auto plugin = std::make_shared<RevezuServerPlugin>(
          app.info(), context.router,
          RevezuServices{services.config(), services.cache(), services.integrations(), services.client_aware_service(),
                         services.verify_token_service(), services.get_user_service(), services.http_client(),
                         services.executor()},
          settings, app.app_name);
      plugin->start_tool_load(services.executor());
      return plugin;
    }, server::PluginList::CredentialUse::kUnused);
  }
}

void add_revezu_plugins(server::PluginList& plugins) {
  const host::ConfigService config;
  const std::shared_ptr<http::Client> http = http::make_http_client(config);
  add_revezu_plugins(plugins, config, *http);
}

}  // namespace vesk::revezu
