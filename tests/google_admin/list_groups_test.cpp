// The plugin "google_admin" end to end: the real server and a fake Google
// whose Directory lists groups only for a delegated service-account token.

#include "google/google_server.hpp"
#include "google_admin/plugin.hpp"
#include "google_admin/routes/groups.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

namespace vesk::google_admin {
namespace {

using google::testing::Caller;
using google::testing::data_of;
using google::testing::GoogleServer;

GoogleServer& server() {
  static GoogleServer instance([](server::PluginList& plugins) { add_google_admin_plugin(plugins); });
  return instance;
}

json::Object group(int n) {
  const std::string id = std::to_string(n);
  return json::Object{{"kind", "admin#directory#group"},
                      {"id", "g" + id},
                      {"etag", "\"e" + id + "\""},
                      {"email", "group" + id + "@example.com"},
                      {"name", "Group " + id},
                      {"directMembersCount", "3"},
                      {"description", ""},
                      {"adminCreated", n % 2 == 0},
                      {"nonEditableAliases", json::Array{"group" + id + "@example.test-google-a.com"}}};
}

http::Response list(const Caller& caller, json::Object body, const http::Headers& extra = {}) {
  return server().call("POST", "google_admin", "/list_groups", &caller, json::Value(std::move(body)), extra);
}

std::size_t jwt_exchanges() {
  std::size_t count = 0;
  for (const auto& r : server().google_requests("/token")) {
    for (const auto& [name, value] : r.form()) count += name == "grant_type" && value.find("jwt-bearer") != std::string::npos;
  }
  return count;
}

TEST(ListGroupsTest, PagesThroughAUsersGroupsWithTheServiceAccount) {
  std::vector<json::Object> groups;
  for (int i = 0; i < 250; ++i) groups.push_back(group(i));
  server().google().set_user_groups("ada@example.com", groups);
  const Caller master{google::testing::kMasterKey, "", "", ""};

  const auto first = list(master, {{"email", "ada@example.com"}});
  const json::Value body = first.json();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(body.at("data").as_array().size(), 200u);
  EXPECT_EQ(body.at("meta"), json::parse(R"({"has_next":true,"forwards_cursor":"grp-200"})"));
  EXPECT_EQ(body.at("data").at(1),
            json::parse(R"({"kind":"admin#directory#group","id":"g1","etag":"\"e1\"","email":"group1@example.com",)"
                        R"("name":"Group 1","direct_members_count":"3","description":"","admin_created":false,)"
                        R"("non_editable_aliases":["group1@example.test-google-a.com"]})"))
      << "Google's members, snake_case";

  const auto second = list(master, {{"email", "ada@example.com"}, {"cursor", "grp-200"}});
  EXPECT_EQ(data_of(second).as_array().size(), 50u);
  EXPECT_EQ(second.json().at("meta"), json::parse(R"({"has_next":false,"forwards_cursor":null})"));

  const auto asked = server().google_requests("/admin/directory/v1/groups");
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[asked.size() - 2].query, (fakes::Pairs{{"userKey", "ada@example.com"}, {"maxResults", "200"}}));
  EXPECT_EQ(asked.back().query,
            (fakes::Pairs{{"userKey", "ada@example.com"}, {"maxResults", "200"}, {"pageToken", "grp-200"}}));
  EXPECT_EQ(jwt_exchanges(), 1u) << "the service account's token is kept between calls";
}

TEST(ListGroupsTest, AnyVerifiedCallerGetsTheSameGroups) {
  server().google().set_user_groups("lin@example.com", {group(1), group(2)});
  const Caller master{google::testing::kMasterKey, "not-a-token", "", ""};
  const Caller client = server().new_caller("groups-reader");
  const json::Value expected = data_of(list(master, {{"email", "lin@example.com"}}));
  EXPECT_EQ(expected.as_array().size(), 2u);
  EXPECT_EQ(data_of(list(client, {{"email", "lin@example.com"}})), expected);
  EXPECT_EQ(data_of(list(client, {{"email", "lin@example.com"}}, {{"x-vesk-integration", "other@example.com"}})),
            expected);
}

TEST(ListGroupsTest, CallersThatFailTheCheckAreRefused) {
  const Caller client = server().new_caller("half-authenticated");
  struct Case {
    const char* name;
    Caller caller;
    int status;
  };
  const Case kCases[]{
      {"client key without a token", {client.api_key, "", "", ""}, 401},
      {"client key with a refused token", {client.api_key, "forged", "", ""}, 401},
      {"key of no client", {"no-such-key", client.token, "", ""}, 401},
  };
  const std::size_t before = server().google_requests("/admin/directory/v1/groups").size();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list(c.caller, {{"email", "lin@example.com"}}).status, c.status);
  }
  const auto basic = server().call("POST", "google_admin", "/list_groups", &client,
                                   json::Value(json::Object{{"email", "lin@example.com"}}),
                                   {{"Authorization", "Basic " + client.token}});
  EXPECT_EQ(basic.status, 401);
  EXPECT_EQ(server().google_requests("/admin/directory/v1/groups").size(), before) << "Google is never asked";
}

TEST(ListGroupsTest, MetaFollowsThePresenceOfGooglesPageToken) {
  struct Case {
    const char* name;
    const char* answer;
    const char* data;
    const char* meta;
  };
  constexpr Case kCases[]{
      {"null token is no token", R"({"groups":[{"id":"a"}],"nextPageToken":null})", R"([{"id":"a"}])",
       R"({"has_next":false,"forwards_cursor":null})"},
      {"empty token is a token", R"({"groups":[],"nextPageToken":""})", "[]",
       R"({"has_next":true,"forwards_cursor":""})"},
      {"no groups member", R"({"kind":"admin#directory#groups"})", "[]",
       R"({"has_next":false,"forwards_cursor":null})"},
  };
  const Caller master{google::testing::kMasterKey, "", "", ""};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string user = std::string("scripted-") + std::to_string(&c - kCases) + "@example.com";
    server().google().set_groups_answer(user, json::parse(c.answer).as_object());
    const auto answer = list(master, {{"email", user}});
    EXPECT_EQ(data_of(answer), json::parse(c.data));
    EXPECT_EQ(answer.json().at("meta"), json::parse(c.meta));
  }
}

TEST(ListGroupsTest, DirectoryErrorsAndBadBodiesReachTheCaller) {
  const Caller master{google::testing::kMasterKey, "", "", ""};
  const auto unknown = list(master, {{"email", "ghost@example.com"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json().at("detail"), json::Value("Resource Not Found: userKey"));
  EXPECT_EQ(list(master, {{"cursor", "grp-1"}}).status, 422);
  EXPECT_EQ(list(master, {{"email", 5}}).status, 422);
  const auto only_email = record::from_json<routes::ListGroupsRequest>(json::parse(R"({"email":"x"})"));
  EXPECT_FALSE(only_email.cursor.has_value());
  EXPECT_FALSE(only_email.response_fields.has_value());
}

TEST(ListGroupsTest, IntegrationRoutesLinkNothing) {
  const Caller client = server().new_caller("integration-routes");
  const auto call = [&](const char* method, const char* path) {
    return data_of(server().call(method, "google_admin", path, &client));
  };
  EXPECT_EQ(call("POST", "/integrations/anyone"), json::parse(R"({"success":true})"));
  EXPECT_EQ(call("DELETE", "/integrations/anyone"), json::parse(R"({"success":true})"));
  // It links no accounts: neither a consent address nor an answer to
  // "has one" exists, and false would ask the caller to start a link.
  EXPECT_EQ(call("GET", "/integration-exists"), json::parse(R"({"has_integration":null})"));
  EXPECT_EQ(data_of(server().call("POST", "google_admin", "/integrations", &client,
                                  json::parse(R"({"auth_type":"oauth2","callback_url":"https://app.example.test/done"})"))),
            json::parse(R"({"url":null})"));
  EXPECT_EQ(data_of(server().call("POST", "google_admin", "/integrations", &client,
                                  json::parse(R"({"auth_type":"custom","configuration":{"any":1}})"))),
            json::parse(R"({"result":null,"success":true})"));
  EXPECT_EQ(data_of(server().call("GET", "google_admin", "/auth-schema", nullptr)),
            json::parse(R"({"supported_auth_types":[{"type":"oauth2"}]})"));
  const auto callback = server().visit(std::string(google::testing::kApiUrl) +
                                       "/connectors/google_admin/success-authorize-callback?state=abc&code=x");
  EXPECT_GE(callback.status, 400);
  EXPECT_TRUE(server().services().integrations().get_integrations_by_connector("google_admin").empty());
}

}  // namespace
}  // namespace vesk::google_admin
