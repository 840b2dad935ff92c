#pragma once
// The plugins a server runs. Each plugin offers one function that adds itself,
//
//   void add_github_plugin(server::PluginList& plugins) {
//     plugins.add(std::string(INTEGRATION_NAME), [](const server::PluginContext& context) {
//       return std::make_shared<GithubApiPlugin>(context);
//     });
//   }
//
// and main.cpp calls them all, so the list of plugins is in one place. A
// repeated name fails at once; routes that collide across plugins fail when
// the server is assembled.

#include "common/caller.hpp"
#include "common/plugin.hpp"
#include "handler/plugin.hpp"
#include "handler/router.hpp"
#include "server/credential_unused.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::server {

class HostServices;

// What a plugin's constructor receives.
struct PluginContext {
  const HostServices& services;
  // New and empty (PluginHandler::make_router): the plugin registers its
  // routes here and never makes a router of its own.
  std::shared_ptr<handler::Router> router;

  // What a plugin that keeps linked accounts hands its base.
  [[nodiscard]] common::IntegrationServices integration_services() const;
  // Resolves the callers of the plugin's routes.
  [[nodiscard]] common::CallerResolver callers() const;
};

using PluginFactory = std::function<std::shared_ptr<handler::Plugin>(const PluginContext&)>;

class PluginList {
 public:
  // Whether the plugin ever presents the credential of a record it serves.
  enum class CredentialUse {
    kPresented,
    // Never presented (a remote catalogue's app, whose tools run by the
    // account's owner id): a record whose credential no key opens still serves.
    kUnused,
  };

  struct Entry {
    std::string name;
    PluginFactory factory;
    CredentialUse credential_use = CredentialUse::kPresented;
  };

  // `name` is the plugin's name (its route prefix); the plugin made by
  // `factory` must carry it. Throws std::invalid_argument for an empty or
  // repeated name or an empty factory.
  void add(std::string name, PluginFactory factory, CredentialUse credential_use = CredentialUse::kPresented);

  // Plugins whose names are only known by asking an outside service (one per
  // app of a remote catalogue). Sources run in `expanded`, so commands that
  // never build a server (admin create-*) never contact that service.
  using PluginSource = std::function<void(PluginList&)>;
  void add_source(PluginSource source);

  // A source that could not find out its plugins says why (never a secret):
  // which plugins it would have added is unknown.
  void note_unlisted(std::string why);
  // A source not set up in this process (its settings unset here) adds no
  // plugin, and knows nothing of those a process set up for it serves.
  void note_not_set_up();

  // A copy holding every plugin: the fixed ones, then each source's, in order.
  [[nodiscard]] PluginList expanded() const;

  // Of an expanded list: the names of the plugins that never present a
  // credential, which the store's key checks pass by (a start makes its marks
  // exactly these, the operator's forgetting adds them first). Complete only
  // when every source listed its plugins here: one that could not, or is not
  // set up here, may have others, elsewhere.
  [[nodiscard]] CredentialUnused credential_unused_connectors() const;
  // Why sources could not list their plugins (empty: every source did).
  [[nodiscard]] const std::vector<std::string>& unlisted() const noexcept { return unlisted_; }

  [[nodiscard]] const std::vector<Entry>& entries() const noexcept { return entries_; }
  [[nodiscard]] bool contains(std::string_view name) const noexcept;

 private:
  std::vector<Entry> entries_;
  std::vector<PluginSource> sources_;
  std::vector<std::string> unlisted_;
  bool not_set_up_ = false;
};

}  // namespace vesk::server
