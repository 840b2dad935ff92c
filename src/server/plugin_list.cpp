#include "server/plugin_list.hpp"

#include "server/host_services.hpp"

#include <stdexcept>

namespace vesk::server {

common::IntegrationServices PluginContext::integration_services() const {
  return {services.integrations(), services.client_aware_service(), services.verify_token_service(),
          services.cache()};
}

common::CallerResolver PluginContext::callers() const {
  return {services.client_aware_service(), services.verify_token_service()};
}

void PluginList::add(std::string name, PluginFactory factory) {
  if (name.empty()) throw std::invalid_argument("a plugin needs a name");
  if (!factory) throw std::invalid_argument("plugin '" + name + "' has no factory");
  if (contains(name)) throw std::invalid_argument("plugin '" + name + "' is added twice");
  entries_.push_back(Entry{std::move(name), std::move(factory)});
}

void PluginList::add_source(PluginSource source) {
  if (!source) throw std::invalid_argument("an empty plugin source");
  sources_.push_back(std::move(source));
}

PluginList PluginList::expanded() const {
  PluginList all;
  all.entries_ = entries_;
  for (const auto& source : sources_) source(all);
  return all;
}

bool PluginList::contains(std::string_view name) const noexcept {
  for (const auto& entry : entries_) {
    if (entry.name == name) return true;
  }
  return false;
}

}  // namespace vesk::server
