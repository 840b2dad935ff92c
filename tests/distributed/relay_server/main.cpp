// src/main.cpp with the relay plugin added: keep the plugin list in step with it.
#include "google/plugin.hpp"
#include "google_admin/plugin.hpp"
#include "relay_plugin.hpp"
#include "revezu/factory.hpp"
#include "server/plugin_list.hpp"
#include "server/program.hpp"
#include "sql/plugin.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  vesk::server::PluginList plugins;
  vesk::sql::add_sql_plugin(plugins);
  vesk::google::add_google_plugin(plugins);
  vesk::google_admin::add_google_admin_plugin(plugins);
  plugins.add_source([](vesk::server::PluginList& all) { vesk::revezu::add_revezu_plugins(all); });
  vesk::testing::add_relay_plugin(plugins);

  const std::vector<std::string> args(argv + 1, argv + argc);
  return vesk::server::run_program(args, plugins, std::cout, std::cerr);
}
