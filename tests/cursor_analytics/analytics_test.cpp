// The Cursor plugin end to end: the served plugin over HTTP, with the Cursor
// admin API played by its loopback fake.

#include "cursor_analytics/plugin.hpp"

#include "fakes/fake_cursor.hpp"
#include "fakes/plugin_server.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vesk::cursor_analytics {
namespace {

using fakes::data_of;
using fakes::detail_of;
using fakes::PlatformCaller;

constexpr const char* kTeamKey = "key_team_e2e";
constexpr const char* kMasterKey = "cursor-test-master";
constexpr std::int64_t kJan1 = 1609459200000;  // 2021-01-01T00:00:00Z
constexpr std::int64_t kDay = 86'400'000;

struct Environment {
  Environment()
      : cursor(kTeamKey),
        server("cursor_analytics", {{"VESK_UPSTREAM_REMAP", cursor.remap_entry()}}, add_cursor_analytics_plugin) {
    cursor.add_usage_row(json::Object{{"date", kJan1}, {"email", "ana@example.com"}, {"totalLinesAdded", 120}});
    cursor.add_member_spend("Ana", "ana@example.com", 1200);
    cursor.add_member_spend("Bo", "bo@example.com", 300);
  }

  fakes::FakeCursor cursor;
  fakes::PluginServer server;
};

Environment& env() {
  static Environment environment;
  return environment;
}

class CursorPluginHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
    (void)env();
  }

  // A new caller holding one integration with `key` under `label`.
  static PlatformCaller configured(const std::string& key, const std::string& label = "team-a") {
    const PlatformCaller caller = env().server.new_caller();
    const json::Value stored =
        data_of(env().server.store_configuration(caller, {{"api_key", key}, {"user_identifier", label}}));
    EXPECT_EQ(stored.at("success"), true);
    return caller;
  }

  static http::Response call(const PlatformCaller& caller, const std::string& path, json::Value body,
                             http::Headers headers = {}) {
    return env().server.call("POST", path, caller, std::move(body), std::move(headers));
  }

  static fakes::FakeServer& cursor_server() { return env().cursor.server(); }
};

TEST_F(CursorPluginHttpTest, TheFormOffersOneCustomSchemeAndStoresTheKeyUnderTheLabel) {
  const json::Value schema = data_of(env().server.call("GET", "/auth-schema", std::nullopt));
  const auto& types = schema.at("supported_auth_types").as_array();
  ASSERT_EQ(types.size(), 1U);
  EXPECT_EQ(types[0].at("type"), "custom");
  EXPECT_EQ(types[0].at("config").at("required"), json::parse(R"(["api_key", "user_identifier"])"));
  EXPECT_EQ(types[0].at("config").at("properties").at("api_key").at("description"),
            "Cursor API key for authentication");

  const PlatformCaller caller = env().server.new_caller();
  const std::size_t calls_before = cursor_server().request_count();
  const json::Value stored = data_of(
      env().server.store_configuration(caller, {{"api_key", kTeamKey}, {"user_identifier", "team-a"}, {"x", 1}}));
  EXPECT_EQ(stored.at("success"), true);
  EXPECT_TRUE(stored.at("result").at("integration_id").is_string());
  EXPECT_EQ(stored.at("result").at("user_identifier"), "team-a");
  EXPECT_EQ(cursor_server().request_count(), calls_before);  // nothing asked of Cursor
  EXPECT_EQ(data_of(env().server.call("GET", "/integration-exists", caller)).at("has_integration"), true);

  // A form without the key is refused by validation, an OAuth start always.
  const auto missing = env().server.store_configuration(caller, {{"user_identifier", "team-b"}});
  EXPECT_EQ(missing.status, 422) << missing.body;
  const auto oauth = env().server.call("POST", "/integrations", caller,
                                       json::Object{{"auth_type", "oauth2"}, {"callback_url", "https://app.example/cb"}});
  EXPECT_EQ(oauth.status, 400);
  EXPECT_EQ(detail_of(oauth),
            "OAuth2 authorization not supported by this plugin. Provide a custom configuration with API key instead.");
}

TEST_F(CursorPluginHttpTest, ReadingTheIntegrationNeedsTheRightAndNeverShowsTheKey) {
  const PlatformCaller reader = env().server.new_caller(true);
  ASSERT_EQ(data_of(env().server.store_configuration(reader, {{"api_key", kTeamKey}, {"user_identifier", "team-a"}}))
                .at("success"),
            true);
  const auto shown = env().server.call("GET", "/integrations/team-a", reader);
  const json::Value record = data_of(shown);
  EXPECT_EQ(record.at("connector"), "cursor_analytics");
  EXPECT_EQ(record.at("user_identifier"), "team-a");
  EXPECT_EQ(shown.body.find(kTeamKey), std::string::npos) << shown.body;

  const PlatformCaller plain = configured(kTeamKey);
  const auto refused = env().server.call("GET", "/integrations/team-a", plain);
  EXPECT_EQ(data_of(refused).at("success"), false);
  EXPECT_EQ(refused.body.find(kTeamKey), std::string::npos);
}

TEST_F(CursorPluginHttpTest, DailyUsageSendsTheDatesAsEpochMillisecondsAndAnswersCursorsData) {
  const PlatformCaller caller = configured(kTeamKey);
  const json::Value data = data_of(
      call(caller, "/get_daily_usage",
           json::Object{{"start_date", "2021-01-01T00:00:00Z"}, {"end_date", "2021-01-02T07:00:00+07:00"}}));
  const auto sent = cursor_server().requests().back();
  EXPECT_EQ(sent.target, "/teams/daily-usage-data");
  EXPECT_EQ(sent.json(), (json::Value{{"startDate", kJan1}, {"endDate", kJan1 + kDay}}));
  // Cursor's answer, its keys in snake_case as every answer's.
  EXPECT_EQ(data, json::parse(R"({"data": [{"date": 1609459200000, "email": "ana@example.com",
                                            "total_lines_added": 120}],
                                  "period": {"start_date": 1609459200000, "end_date": 1609545600000}})"));
}

TEST_F(CursorPluginHttpTest, AnUnreadableDateIsRefusedBeforeCursorIsAsked) {
  const PlatformCaller caller = configured(kTeamKey);
  const std::size_t calls_before = cursor_server().request_count();
  const auto refused =
      call(caller, "/get_daily_usage", json::Object{{"start_date", "2021-01"}, {"end_date", "2021-01-02"}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(detail_of(refused).find("Invalid date format for start_date: Date must be in ISO 8601 format"),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(cursor_server().request_count(), calls_before);
}

TEST_F(CursorPluginHttpTest, TeamSpendPassesTheQueryOnAndCursorsRefusalBack) {
  const PlatformCaller caller = configured(kTeamKey);
  const json::Value data = data_of(
      call(caller, "/get_team_spend", json::Object{{"sort_by", "amount"}, {"sort_direction", "asc"}, {"page_size", 1}}));
  EXPECT_EQ(cursor_server().requests().back().body, R"({"sortBy":"amount","sortDirection":"asc","pageSize":1})");
  EXPECT_EQ(data.at("team_member_spend"),
            json::parse(R"([{"name": "Bo", "email": "bo@example.com", "spend_cents": 300}])"));
  EXPECT_EQ(data.at("total_members"), 2);

  // An empty body asks with Cursor's defaults.
  (void)data_of(call(caller, "/get_team_spend", json::Object{}));
  EXPECT_EQ(cursor_server().requests().back().body, "{}");

  // A key Cursor does not know: Cursor's status and message, never the key.
  const PlatformCaller stale = configured("key_revoked");
  const auto refused = call(stale, "/get_team_spend", json::Object{});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(detail_of(refused), "Cursor API answered 401 to POST /teams/spend: Invalid API key");
  EXPECT_EQ(refused.body.find("key_revoked"), std::string::npos);
}

TEST_F(CursorPluginHttpTest, CallersWithoutAUsableIntegrationAreRefusedBeforeCursorIsAsked) {
  const std::size_t calls_before = cursor_server().request_count();
  const PlatformCaller nobody = env().server.new_caller();
  const auto none = call(nobody, "/get_team_spend", json::Object{});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(detail_of(none),
            "Integration does not exist: No account is linked to cursor_analytics. Please integrate first.");

  const PlatformCaller caller = configured(kTeamKey);
  const auto named = call(caller, "/get_team_spend", json::Object{}, {{"x-vesk-integration", "team-z"}});
  EXPECT_EQ(named.status, 404);
  EXPECT_NE(detail_of(named).find("No team-z account"), std::string::npos);

  const auto master = call(caller, "/get_team_spend", json::Object{}, {{"X-Api-Key", kMasterKey}});
  EXPECT_EQ(master.status, 403);
  EXPECT_EQ(detail_of(master), "Master key not supported");

  const auto bad_sort = call(caller, "/get_team_spend", json::Object{{"sort_by", "Amount"}});
  EXPECT_EQ(bad_sort.status, 422);

  // No key at all, and a token the platform did not issue.
  EXPECT_EQ(env().server.call("POST", "/get_team_spend", std::nullopt, json::Object{}).status, 401);
  EXPECT_EQ(call(caller, "/get_team_spend", json::Object{}, {{"Authorization", "Bearer forged"}}).status, 401);
  EXPECT_EQ(cursor_server().request_count(), calls_before);
}

TEST_F(CursorPluginHttpTest, TheNamedIntegrationIsTheOneUsed) {
  const PlatformCaller caller = configured("key_revoked", "old-team");
  ASSERT_EQ(data_of(env().server.store_configuration(caller, {{"api_key", kTeamKey}, {"user_identifier", "team-a"}}))
                .at("success"),
            true);
  EXPECT_EQ(call(caller, "/get_team_spend", json::Object{}, {{"x-vesk-integration", "old-team"}}).status, 401);
  EXPECT_EQ(call(caller, "/get_team_spend", json::Object{}, {{"x-vesk-integration", "team-a"}}).status, 200);
  // Removed, the other one is the default.
  EXPECT_EQ(data_of(env().server.call("DELETE", "/integrations/old-team", caller)).at("success"), true);
  EXPECT_EQ(call(caller, "/get_team_spend", json::Object{}).status, 200);
}

}  // namespace
}  // namespace vesk::cursor_analytics
