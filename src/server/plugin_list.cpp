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

void PluginList::add(std::string name, PluginFactory factory, CredentialUse credential_use) {
  if (name.empty()) throw std::invalid_argument("a plugin needs a name");
  if (!factory) throw std::invalid_argument("plugin '" + name + "' has no factory");
  if (contains(name)) throw std::invalid_argument("plugin '" + name + "' is added twice");
  entries_.push_back(Entry{std::move(name), std::move(factory), credential_use});
}

void PluginList::note_unlisted(std::string why) { unlisted_.push_back(std::move(why)); }

void PluginList::note_not_set_up() { not_set_up_ = true; }

void PluginList::add_source(PluginSource source) {
  if (!source) throw std::invalid_argument("an empty plugin source");
  sources_.push_back(std::move(source));
}

PluginList PluginList::expanded() const {
  PluginList all;
  all.entries_ = entries_;
  all.unlisted_ = unlisted_;
  all.not_set_up_ = not_set_up_;
  for (const auto& source : sources_) source(all);
  return all;
}

CredentialUnused PluginList::credential_unused_connectors() const {
  CredentialUnused found{.complete = unlisted_.empty() && !not_set_up_};
  for (const auto& entry : entries_) {
    if (entry.credential_use == CredentialUse::kUnused) found.connectors.insert(entry.name);
  }
  return found;
}

bool PluginList::contains(std::string_view name) const noexcept {
  for (const auto& entry : entries_) {
    if (entry.name == name) return true;
  }
  return false;
}

}  // namespace vesk::server
