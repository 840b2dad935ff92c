// One plugin per app configured on the ACI account: their names and
// descriptions, and what happens without a key or without ACI.

#include "revezu/factory.hpp"

#include "aci_env.hpp"
#include "fakes/fake_aci.hpp"
#include "handler/plugin.hpp"
#include "host/config_service.hpp"
#include "host/logging.hpp"
#include "http/client.hpp"
#include "revezu/constants.hpp"
#include "server/plugin_list.hpp"

#include <gtest/gtest.h>

#include <set>

#include <string>
#include <vector>

namespace vesk::revezu {
namespace {

using testing::kAciKey;

std::vector<std::string> names_of(const server::PluginList& plugins) {
  std::vector<std::string> names;
  for (const auto& entry : plugins.entries()) names.push_back(entry.name);
  return names;
}

class RevezuFactoryTest : public ::testing::Test {
 protected:
  RevezuFactoryTest()
      : aci_(kAciKey),
        http_(http::make_http_client(host::ConfigService({{"VESK_UPSTREAM_REMAP", aci_.remap_entry()}}, false))) {}

  [[nodiscard]] host::ConfigService config(std::map<std::string, std::string> settings) const {
    return host::ConfigService(std::move(settings), false);
  }

  fakes::FakeAci aci_;
  std::shared_ptr<http::Client> http_;
};

TEST_F(RevezuFactoryTest, EachConfiguredAppGivesAPluginInTheAccountsOrder) {
  aci_.add_app({"WEB_SEARCH", "Searches the web", "https://logo.example/ws.png", {"no_auth"}});
  aci_.add_app({"HIDDEN", "Not configured", std::nullopt, {"no_auth"}, false});
  aci_.add_app({"TOOL2FA", std::nullopt, std::nullopt, {"oauth2"}});
  RevezuPluginFactory factory(RevezuSettings{kAciKey, std::string(DEFAULT_REVEZU_URL)}, *http_);
  const auto apps = factory.generate_plugins();
  ASSERT_EQ(apps.size(), 2U);
  EXPECT_EQ(apps[0].class_name, "RevezuWeb_SearchPlugin");
  EXPECT_EQ(apps[0].name, "web_search");
  EXPECT_EQ(apps[0].app_name, "WEB_SEARCH");
  EXPECT_EQ(apps[0].description, "Searches the web");
  EXPECT_EQ(apps[0].icon, "https://logo.example/ws.png");
  EXPECT_EQ(apps[1].class_name, "RevezuTool2FaPlugin");
  EXPECT_EQ(apps[1].name, "tool2fa");
  EXPECT_FALSE(apps[1].description);
  EXPECT_FALSE(apps[1].icon);
  const handler::PluginInfo info = apps[1].info();
  EXPECT_EQ(info.version, "1.0.0");
  EXPECT_EQ(info.description, "");

  aci_.set_down(true);
  EXPECT_THROW((void)factory.generate_plugins(), AciError);
}

TEST_F(RevezuFactoryTest, SettingsComeFromTheConfigurationWithoutABuiltInKey) {
  EXPECT_FALSE(RevezuSettings::from_config(config({})));
  EXPECT_FALSE(RevezuSettings::from_config(config({{"REVEZU_API_KEY", ""}})));
  const auto defaulted = RevezuSettings::from_config(config({{"REVEZU_API_KEY", "k"}, {"REVEZU_BASE_URL", ""}}));
  ASSERT_TRUE(defaulted);
  EXPECT_EQ(defaulted->base_url, "https://api.aci.dev/v1");
  const auto chosen =
      RevezuSettings::from_config(config({{"REVEZU_API_KEY", "k"}, {"REVEZU_BASE_URL", "https://aci.internal/v1"}}));
  EXPECT_EQ(chosen->base_url, "https://aci.internal/v1");
  EXPECT_EQ(chosen->api_key, "k");
}

TEST_F(RevezuFactoryTest, TheServerGetsNoAciPluginsWithoutKeyOrAci) {
  aci_.add_app({"WEB_SEARCH", std::nullopt, std::nullopt, {"no_auth"}});
  {
    server::PluginList plugins;
    host::LogCapture logs;
    add_revezu_plugins(plugins, config({}), *http_);
    EXPECT_TRUE(plugins.entries().empty());
    // Which apps a process set up with the key serves is unknown here: the
    // marks it made are not this process's to undo.
    EXPECT_TRUE(plugins.credential_unused_connectors().connectors.empty());
    EXPECT_FALSE(plugins.credential_unused_connectors().complete);
    EXPECT_TRUE(plugins.unlisted().empty());
    EXPECT_TRUE(logs.contains("REVEZU_API_KEY is not set: the ACI app plugins are not created"));
    EXPECT_EQ(aci_.server().request_count(), 0U);
  }
  {
    aci_.set_down(true);
    server::PluginList plugins;
    host::LogCapture logs;
    add_revezu_plugins(plugins, config({{"REVEZU_API_KEY", kAciKey}}), *http_);
    EXPECT_TRUE(plugins.entries().empty());
    EXPECT_TRUE(logs.contains("The ACI apps could not be listed, so the ACI app plugins are not created: ACI answered "
                              "503 to GET /app-configurations: Service Unavailable"));
    // Which apps are configured is unknown, so which records serve without
    // their credential is too: nothing to set the store's marks from.
    EXPECT_FALSE(plugins.credential_unused_connectors().complete);
    EXPECT_EQ(plugins.unlisted().size(), 1U);
    aci_.set_down(false);
  }
  {
    server::PluginList plugins;
    add_revezu_plugins(plugins, config({{"REVEZU_API_KEY", "wrong-key"}}), *http_);
    EXPECT_TRUE(plugins.entries().empty());
    EXPECT_FALSE(plugins.credential_unused_connectors().complete);
  }
}

TEST_F(RevezuFactoryTest, AppsThatCannotBePluginNamesAreSkipped) {
  aci_.add_app({"SQL", std::nullopt, std::nullopt, {"no_auth"}});
  aci_.add_app({"WEB-SEARCH", std::nullopt, std::nullopt, {"no_auth"}});
  aci_.add_app({"ARXIV", std::nullopt, std::nullopt, {"no_auth"}});
  aci_.add_app({"ARXIV", std::nullopt, std::nullopt, {"no_auth"}});
  server::PluginList plugins;
  plugins.add("sql", [](const server::PluginContext&) { return std::shared_ptr<handler::Plugin>(); });
  host::LogCapture logs;
  add_revezu_plugins(plugins, config({{"REVEZU_API_KEY", kAciKey}}), *http_);
  EXPECT_EQ(names_of(plugins), (std::vector<std::string>{"sql", "arxiv"}));
  // Only the app's plugin serves without its credential, not the one whose name the app lost to.
  EXPECT_EQ(plugins.credential_unused_connectors().connectors, std::set<std::string>{"arxiv"});
  EXPECT_TRUE(plugins.credential_unused_connectors().complete);
  EXPECT_TRUE(logs.contains("Skipping ACI app 'SQL': a plugin named sql is already served"));
  EXPECT_TRUE(logs.contains("Skipping ACI app 'WEB-SEARCH'"));
  EXPECT_TRUE(logs.contains("Skipping ACI app 'ARXIV': a plugin named arxiv is already served"));
}

}  // namespace
}  // namespace vesk::revezu
