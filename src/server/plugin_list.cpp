#include "server/plugin_list.hpp"

#include <stdexcept>

namespace vesk::server {

void PluginList::add(std::string name, PluginFactory factory) {
  if (name.empty()) throw std::invalid_argument("a plugin needs a name");
  if (!factory) throw std::invalid_argument("plugin '" + name + "' has no factory");
  if (contains(name)) throw std::invalid_argument("plugin '" + name + "' is added twice");
  entries_.push_back(Entry{std::move(name), std::move(factory)});
}

bool PluginList::contains(std::string_view name) const noexcept {
  for (const auto& entry : entries_) {
    if (entry.name == name) return true;
  }
  return false;
}

}  // namespace vesk::server
