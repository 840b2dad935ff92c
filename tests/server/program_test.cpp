#include "json/json.hpp"
#include "probe_plugin.hpp"
#include "server/program.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::server {
namespace {

TEST(ProgramTest, RoutesPrintsThePluginCatalogueAsJson) {
  std::string directory = (std::filesystem::temp_directory_path() / "vesk-routes-XXXXXX").string();
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  ::setenv("VESK_DATA_DIR", directory.c_str(), 1);
  PluginList plugins;
  testing::add_probe_plugin(plugins);
  std::ostringstream out;
  std::ostringstream err;
  const std::vector<std::string> args{"admin", "routes", testing::kProbePlugin};
  EXPECT_EQ(run_program(args, plugins, out, err), 0) << err.str();
  ::unsetenv("VESK_DATA_DIR");
  std::filesystem::remove_all(directory);

  const json::Value catalogue = json::parse(out.str());
  EXPECT_EQ(out.str(), json::pretty(catalogue) + "\n");
  const json::Value* thing = nullptr;
  for (const auto& route : catalogue.as_array()) {
    if (route.at("plugin_path") == "/things/{thing_id}") thing = &route;
  }
  ASSERT_NE(thing, nullptr);
  EXPECT_EQ(thing->at("method"), "GET");
  EXPECT_EQ(thing->at("path"), "/connectors/probe/things/{thing_id}");
  EXPECT_EQ(thing->at("docstring"), "One thing by number.");
  EXPECT_EQ(thing->at("parameters").at("thing_id"),
            json::parse(R"({"name":"thing_id","required":true,"schema":{"type":"integer"}})"));
  EXPECT_FALSE(thing->as_object().contains("request_body"));
}

}  // namespace
}  // namespace vesk::server
