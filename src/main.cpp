#include "code_interpreter/plugin.hpp"
#include "cursor_analytics/plugin.hpp"
#include "github/plugin.hpp"
#include "github_copilot_analytics/plugin.hpp"
#include "google/plugin.hpp"
#include "google_admin/plugin.hpp"
#include "google_docs/plugin.hpp"
#include "google_drive/plugin.hpp"
#include "google_mail/plugin.hpp"
#include "revezu/factory.hpp"
#include "ruvika/plugin.hpp"
#include "server/plugin_list.hpp"
#include "server/program.hpp"
#include "sql/plugin.hpp"
#include "twitter/plugin.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  vesk::server::PluginList plugins;
  // Every plugin of the server, one add_<plugin>_plugin(plugins) call each.
  vesk::sql::add_sql_plugin(plugins);
  vesk::google::add_google_plugin(plugins);
  vesk::google_admin::add_google_admin_plugin(plugins);
  vesk::ruvika::add_ruvika_plugin(plugins);
  vesk::twitter::add_twitter_plugin(plugins);
  vesk::code_interpreter::add_code_interpreter_plugin(plugins);
  vesk::cursor_analytics::add_cursor_analytics_plugin(plugins);
  vesk::github_copilot_analytics::add_github_copilot_analytics_plugin(plugins);
  vesk::google_drive::add_google_drive_plugin(plugins);
  vesk::google_docs::add_google_docs_plugin(plugins);
  vesk::google_mail::add_google_mail_plugin(plugins);
  vesk::github::add_github_plugin(plugins);
  // One plugin per app on the server's ACI account, listed when a server is built.
  plugins.add_source([](vesk::server::PluginList& all) { vesk::revezu::add_revezu_plugins(all); });

  const std::vector<std::string> args(argv + 1, argv + argc);
  return vesk::server::run_program(args, plugins, std::cout, std::cerr);
}
