#include "handler/make_route.hpp"
#include "handler/plugin.hpp"
#include "serving_fixture.hpp"
#include "server/connector_server.hpp"
#include "server/plugin_list.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::server {
namespace {

class OneRoutePlugin : public handler::Plugin {
 public:
  OneRoutePlugin(std::string name, const std::string& path, std::shared_ptr<handler::Router> router)
      : handler::Plugin({std::move(name), "1", "", ""}, std::move(router)) {
    this->router()->post(path)(handler::make_route("route", "", [] { return json::Value(nullptr); }));
  }
};

PluginFactory one_route(std::string name, std::string path) {
  return [name = std::move(name), path = std::move(path)](const PluginContext& context) {
    return std::make_shared<OneRoutePlugin>(name, path, context.router);
  };
}

TEST(PluginListTest, NamesAreRequiredAndUnique) {
  PluginList plugins;
  plugins.add("a", one_route("a", "/x"));
  EXPECT_THROW(plugins.add("a", one_route("a", "/y")), std::invalid_argument);
  EXPECT_THROW(plugins.add("", one_route("", "/y")), std::invalid_argument);
  EXPECT_THROW(plugins.add("b", nullptr), std::invalid_argument);
  EXPECT_EQ(plugins.entries().size(), 1u);
}

TEST(ConnectorServerTest, StartFailsLoudlyOnCollidingOrMisnamedPlugins) {
  auto& services = testing::ServingFixture::instance().services();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, PluginFactory>> plugins;
    const char* message;
  };
  const Case cases[] = {
      {"same method and path from two plugins",
       {{"a", one_route("a", "/b/c")}, {"a/b", one_route("a/b", "/c")}},
       "plugins 'a' and 'a/b' both serve POST /connectors/a/b/c"},
      {"plugin named otherwise than added", {{"a", one_route("b", "/x")}}, "plugin added as 'a' is named 'b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginList plugins;
    for (const auto& [name, factory] : c.plugins) plugins.add(name, factory);
    try {
      ConnectorServer server(services, plugins);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vesk::server
