#include "host/config_service.hpp"
#include "json/json.hpp"
#include "mcp_sign_in/vesk_token_mapper.hpp"
#include "probe_plugin.hpp"
#include "server/host_services.hpp"
#include "server/program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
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

// Sets environment variables for one test and restores them afterwards: the
// program reads its settings from the environment.
class EnvironmentScope {
 public:
  explicit EnvironmentScope(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~EnvironmentScope() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The servers of a deployment share the platform token kept for a user's
// Google sign-in (in Redis): revoking the user's tokens forgets it there
// too, so no server hands the dead token out again; other users' stay.
TEST(ProgramTest, RevokeTokensForgetsTheTokenKeptForTheUsersSignIn) {
  const char* redis = std::getenv("VESK_TEST_REDIS_URL");
  if (redis == nullptr || *redis == '\0') GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
  std::string directory = (std::filesystem::temp_directory_path() / "vesk-revoke-XXXXXX").string();
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  const std::map<std::string, std::string> settings{
      {"VESK_DATA_DIR", directory}, {"VESK_REDIS_URL", redis}, {"VESK_WORKER_CONCURRENCY", "2"}};
  const auto services = [&] { return HostServices(std::make_shared<const host::ConfigService>(settings, false)); };
  std::vector<std::string> users;
  {
    const HostServices setup = services();
    for (const char* identifier : {"revoked", "kept"}) {
      users.push_back(setup.create_user_service().create_user(std::nullopt, identifier).id);
      setup.cache().set(mcp_sign_in::VeskTokenMapper::build_cache_key(users.back()), "sealed token",
                        std::chrono::hours(1));
    }
  }

  std::ostringstream out;
  std::ostringstream err;
  {
    const EnvironmentScope environment(settings);
    const std::vector<std::string> args{"admin", "revoke-tokens", users[0]};
    EXPECT_EQ(run_program(args, PluginList{}, out, err), 0) << err.str();
  }

  const HostServices after = services();
  EXPECT_EQ(after.get_user_service().get_user(users[0]).token_generation, 1);
  EXPECT_FALSE(after.cache().get(mcp_sign_in::VeskTokenMapper::build_cache_key(users[0])));
  EXPECT_TRUE(after.cache().get(mcp_sign_in::VeskTokenMapper::build_cache_key(users[1])));
  (void)after.cache().remove(mcp_sign_in::VeskTokenMapper::build_cache_key(users[1]));
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace vesk::server
