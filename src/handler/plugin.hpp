#pragma once
// The base every plugin derives from, and the table from which the host gives each plugin
// what it needs before the plugin is constructed (its own, new Router).

#include "handler/router.hpp"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace vesk::handler {

struct PluginInfo {
  std::string name;
  std::string version;
  std::string description;
  std::string icon;
};

class Plugin {
 public:
  // `router` is the one the host made from the handlers' injections; a plugin registers
  // its routes on it and never makes its own.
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

 private:
  PluginInfo info_;
  std::shared_ptr<Router> router_;
};

// Type -> factory without arguments; every call of a factory makes a new object.
class Injections {
 public:
  template <class T>
  void provide(std::function<std::shared_ptr<T>()> factory) {
    factories_.emplace_back(std::type_index(typeid(T)),
                            [factory = std::move(factory)]() -> std::shared_ptr<void> { return factory(); });
  }

  template <class T>
  [[nodiscard]] bool has() const noexcept {
    for (const auto& [type, factory] : factories_) {
      if (type == std::type_index(typeid(T))) return true;
    }
    return false;
  }

  // Throws std::out_of_range when nothing provides T.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> make() const {
    for (const auto& [type, factory] : factories_) {
      if (type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(factory());
    }
    throw std::out_of_range(std::string("nothing is injected for ") + typeid(T).name());
  }

  [[nodiscard]] std::size_t size() const noexcept { return factories_.size(); }

 private:
  std::vector<std::pair<std::type_index, std::function<std::shared_ptr<void>()>>> factories_;
};

// What the host asks of every plugin handler.
class PluginHandler {
 public:
  virtual ~PluginHandler() = default;

  [[nodiscard]] virtual Injections create_injections() const = 0;
  // Called for every plugin the host gives this handler.
  virtual void initialize_plugin(Plugin& plugin) = 0;
};

}  // namespace vesk::handler
