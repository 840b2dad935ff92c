// The Copilot plugin end to end: the served plugin over HTTP, with GitHub's
// billing endpoints played by their loopback fake.

#include "github_copilot_analytics/plugin.hpp"

#include "fakes/fake_github_copilot.hpp"
#include "fakes/plugin_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace vesk::github_copilot_analytics {
namespace {

using fakes::data_of;
using fakes::detail_of;
using fakes::PlatformCaller;
using Names = std::vector<std::string>;

constexpr const char* kToken = "ghp_seats_e2e";
constexpr const char* kMasterKey = "copilot-test-master";

struct Environment {
  Environment()
      : github(kToken),
        server("github_copilot_analytics", {{"VESK_UPSTREAM_REMAP", github.remap_entry()}},
               add_github_copilot_analytics_plugin) {}

  fakes::FakeGithubCopilot github;
  fakes::PluginServer server;
};

Environment& env() {
  static Environment environment;
  return environment;
}

class CopilotPluginHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
    (void)env();
  }

  // A new caller holding the integration of `organization` with `token`.
  static PlatformCaller configured(const std::string& organization, const std::string& token = kToken,
                                   bool can_get_integrations = false) {
    const PlatformCaller caller = env().server.new_caller(can_get_integrations);
    const json::Value stored = data_of(
        env().server.store_configuration(caller, {{"github_token", token}, {"organization", organization}}));
    EXPECT_EQ(stored.at("success"), true);
    EXPECT_EQ(stored.at("result").at("user_identifier"), json::Value(organization));
    return caller;
  }

  static http::Response call(const PlatformCaller& caller, const std::string& path, json::Value body,
                             http::Headers headers = {}) {
    return env().server.call("POST", path, caller, std::move(body), std::move(headers));
  }

  static fakes::FakeServer& github_server() { return env().github.server(); }
};

TEST_F(CopilotPluginHttpTest, SeatsAreAddedListedAndRemovedForTheStoredOrganisation) {
  env().github.add_organization("acme", {"ana", "bo", "cy"});
  const PlatformCaller caller = configured("acme");

  EXPECT_EQ(data_of(call(caller, "/add_user", json::Object{{"selected_usernames", json::Array{"ana", "bo"}}})),
            json::parse(R"({"seats_created": 2})"));
  auto sent = github_server().requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/orgs/acme/copilot/billing/selected_users");
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(sent.header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(env().github.seats("acme"), (Names{"ana", "bo"}));

  const json::Value seats = data_of(call(caller, "/get_seat_info", json::Object{{"per_page", 1}}));
  EXPECT_EQ(github_server().requests().back().target, "/orgs/acme/copilot/billing/seats?per_page=1");
  EXPECT_EQ(seats.at("total_seats"), 2);
  ASSERT_EQ(seats.at("seats").as_array().size(), 1U);
  EXPECT_EQ(seats.at("seats").at(0).at("assignee").at("login"), "ana");
  // The caller may trim the answer like any other.
  EXPECT_EQ(data_of(call(caller, "/get_seat_info", json::Object{{"response_fields", json::Array{"total_seats"}}})),
            json::parse(R"({"total_seats": 2})"));
  EXPECT_EQ(github_server().requests().back().target, "/orgs/acme/copilot/billing/seats");

  EXPECT_EQ(data_of(call(caller, "/remove_user", json::Object{{"selected_usernames", json::Array{"bo"}}})),
            json::parse(R"({"seats_cancelled": 1})"));
  sent = github_server().requests().back();
  EXPECT_EQ(sent.method, "DELETE");
  EXPECT_EQ(sent.json(), json::parse(R"({"selected_usernames": ["bo"]})"));
  EXPECT_EQ(env().github.seats("acme"), (Names{"ana"}));
}

TEST_F(CopilotPluginHttpTest, GithubsRefusalsComeBackWithTheirStatus) {
  env().github.add_organization("initech", {"peter"});
  const PlatformCaller caller = configured("initech");
  const auto stranger = call(caller, "/add_user", json::Object{{"selected_usernames", json::Array{"lumbergh"}}});
  EXPECT_EQ(stranger.status, 422);
  EXPECT_EQ(detail_of(stranger),
            "GitHub API answered 422 to POST /orgs/initech/copilot/billing/selected_users: User lumbergh is not a "
            "member of the organization");

  const PlatformCaller stale = configured("initech", "ghp_revoked");
  const auto refused = call(stale, "/get_seat_info", json::Object{});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body.find("ghp_revoked"), std::string::npos);

  const PlatformCaller lost = configured("no-such-org");
  EXPECT_EQ(call(lost, "/remove_user", json::Object{{"selected_usernames", json::Array{"peter"}}}).status, 404);
}

TEST_F(CopilotPluginHttpTest, EveryCallToGithubNamesTheProgram) {
  // GitHub refuses a call without a User-Agent with 403.
  env().github.add_organization("hooli", {"gavin"});
  const PlatformCaller caller = configured("hooli");
  const std::size_t before = github_server().request_count();
  EXPECT_EQ(data_of(call(caller, "/add_user", json::Object{{"selected_usernames", json::Array{"gavin"}}})),
            json::parse(R"({"seats_created": 1})"));
  EXPECT_EQ(data_of(call(caller, "/get_seat_info", json::Object{})).at("total_seats"), json::Value(1));
  EXPECT_EQ(data_of(call(caller, "/remove_user", json::Object{{"selected_usernames", json::Array{"gavin"}}})),
            json::parse(R"({"seats_cancelled": 1})"));
  const auto requests = github_server().requests();
  ASSERT_EQ(requests.size(), before + 3);
  for (std::size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("User-Agent"), "vesk-connectors/1.0.0") << requests[i].method;
  }
}

TEST_F(CopilotPluginHttpTest, TheOrganisationReachesGithubAsOnePathSegment) {
  env().github.add_organization("umbrella/../acme", {"ana"});
  const PlatformCaller caller = configured("umbrella/../acme");
  EXPECT_EQ(data_of(call(caller, "/add_user", json::Object{{"selected_usernames", json::Array{"ana"}}})),
            json::parse(R"({"seats_created": 1})"));
  EXPECT_EQ(github_server().requests().back().target,
            "/orgs/umbrella%2F..%2Facme/copilot/billing/selected_users");
  EXPECT_EQ(env().github.seats("umbrella/../acme"), (Names{"ana"}));
}

TEST_F(CopilotPluginHttpTest, BadBodiesAndCallersWithoutAnIntegrationNeverReachGithub) {
  env().github.add_organization("hooli", {"gavin"});
  const PlatformCaller caller = configured("hooli");
  const PlatformCaller nobody = env().server.new_caller();
  const std::size_t calls_before = github_server().request_count();

  EXPECT_EQ(call(caller, "/add_user", json::Object{}).status, 422);
  EXPECT_EQ(call(caller, "/remove_user", json::Object{{"selected_usernames", "gavin"}}).status, 422);
  EXPECT_EQ(call(caller, "/get_seat_info", json::Object{{"page", "first"}}).status, 422);

  const auto none = call(nobody, "/get_seat_info", json::Object{});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(detail_of(none),
            "Integration does not exist: No account is linked to github_copilot_analytics. Please integrate first.");
  const auto master = call(caller, "/get_seat_info", json::Object{}, {{"X-Api-Key", kMasterKey}});
  EXPECT_EQ(master.status, 403);
  EXPECT_EQ(detail_of(master), "Master key not supported");
  // No key at all, and a token the platform did not issue.
  EXPECT_EQ(env().server.call("POST", "/get_seat_info", std::nullopt, json::Object{}).status, 401);
  EXPECT_EQ(call(caller, "/get_seat_info", json::Object{}, {{"Authorization", "Bearer forged"}}).status, 401);
  EXPECT_EQ(github_server().request_count(), calls_before);
}

TEST_F(CopilotPluginHttpTest, OneIntegrationPerOrganisationAndTheTokenIsNeverShown) {
  env().github.add_organization("globex", {"hank"});
  env().github.add_organization("soylent", {"hank"});
  const PlatformCaller caller = configured("globex", kToken, true);
  ASSERT_EQ(data_of(env().server.store_configuration(caller, {{"github_token", kToken}, {"organization", "soylent"}}))
                .at("success"),
            true);
  // The same organisation twice is the store's refusal, with the plugin's prefix.
  const auto twice = env().server.store_configuration(caller, {{"github_token", kToken}, {"organization", "globex"}});
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(detail_of(twice).rfind("Failed to create GitHub Copilot Analytics integration: ", 0), 0U) << twice.body;

  // The organisation named in the header is the one managed.
  (void)data_of(call(caller, "/add_user", json::Object{{"selected_usernames", json::Array{"hank"}}},
                     {{"x-vesk-integration", "soylent"}}));
  EXPECT_EQ(env().github.seats("soylent"), (Names{"hank"}));
  EXPECT_TRUE(env().github.seats("globex").empty());

  const auto shown = env().server.call("GET", "/integrations/soylent", caller);
  EXPECT_EQ(data_of(shown).at("user_identifier"), "soylent");
  EXPECT_EQ(shown.body.find(kToken), std::string::npos) << shown.body;
  const auto unknown = env().server.call("DELETE", "/integrations/initrode", caller);
  EXPECT_EQ(data_of(unknown).at("error"),
            "Integration does not exist: No initrode account found on github_copilot_analytics. Please integrate "
            "first.");
}

TEST_F(CopilotPluginHttpTest, McpClientsConfigureAndCallThroughTools) {
  env().github.add_organization("wayne", {"bruce"});
  const PlatformCaller caller = env().server.new_caller();
  const json::Value listed = env().server.rpc("tools/list", {}, caller);
  std::vector<std::string> names;
  for (const auto& tool : listed.at("result").at("tools").as_array()) names.emplace_back(tool.at("name").as_string());
  for (const char* name : {"initiate_github_copilot_analytics_integration",
                           "check_user_has_github_copilot_analytics_integration", "github_copilot_analytics_add_user",
                           "github_copilot_analytics_remove_user", "github_copilot_analytics_get_seat_info"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }

  // The configuration form is the initiate tool's "configuration" argument.
  const json::Value configured = env().server.rpc(
      "tools/call",
      {{"name", "initiate_github_copilot_analytics_integration"},
       {"arguments", json::Object{{"auth_type", "custom"},
                                  {"configuration", json::Object{{"github_token", kToken}, {"organization", "wayne"}}}}}},
      caller);
  EXPECT_FALSE(configured.at("result").as_object().contains("isError") &&
               configured.at("result").at("isError").as_bool())
      << json::dump(configured);

  const json::Value called = env().server.rpc(
      "tools/call",
      {{"name", "github_copilot_analytics_add_user"},
       {"arguments", json::Object{{"request", json::Object{{"selected_usernames", json::Array{"bruce"}}}}}}},
      caller);
  EXPECT_NE(json::dump(called).find("seats_created"), std::string::npos) << json::dump(called);
  EXPECT_EQ(env().github.seats("wayne"), (Names{"bruce"}));
}

}  // namespace
}  // namespace vesk::github_copilot_analytics
