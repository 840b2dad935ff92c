// The GitHub routes end to end through the real server over HTTP and MCP: the
// route table in its fixed order, the credential each request acts with,
// every route on its main path against the fake GitHub, the statistics
// routes with GitHub's 202, and the trimming of statistics breakdowns.

#include "github/github_server.hpp"
#include "github/routes/metrics.hpp"
#include "handler/router.hpp"
#include "server/plugin_list.hpp"

#include <algorithm>
#include <filesystem>

namespace vesk::github {
namespace {

using testing::GithubServerTest;
using testing::TestCaller;

const char* const kRouteCommit = R"({"url":"u","sha":"abc","node_id":"C","html_url":"h","comments_url":"c",
  "commit":{"url":"u","message":"Fix","comment_count":0,"tree":{"sha":"t","url":"tu"},
            "verification":{"verified":false,"reason":"unsigned"},
            "author":{"name":"Ada","email":"ada@example.com","date":"2024-05-01T08:30:00Z"},"committer":null},
  "parents":[],"author":null,"committer":null})";
const char* const kRouteIssue = R"({"id":501,"node_id":"I_1","number":42,"state":"open","title":"Crash","locked":false,
  "comments":0,"created_at":"2024-05-01T08:30:00Z","updated_at":"2024-05-02T08:30:00Z","author_association":"OWNER",
  "url":"u","repository_url":"ru","labels_url":"lu","comments_url":"cu","events_url":"eu","html_url":"hu",
  "labels":[]})";

json::Value empty_connection_page(std::int64_t total) {
  json::Object connection{{"totalCount", total},
                          {"nodes", json::Array{}},
                          {"pageInfo", json::Object{{"hasNextPage", true},
                                                    {"hasPreviousPage", false},
                                                    {"startCursor", "s"},
                                                    {"endCursor", "e"}}}};
  return json::Object{{"data", json::Object{{"repository", json::Object{{"issues", connection},
                                                                        {"pullRequests", connection},
                                                                        {"issue", nullptr},
                                                                        {"pullRequest", nullptr}}}}}};
}

void check_route_table(const handler::Router& router);

class GithubRoutesTest : public GithubServerTest {
 protected:
  static void SetUpTestSuite() {
    GithubServerTest::SetUpTestSuite();
    auto& fake = *api_;
    fake.add_organization("octo", "O_octo");
    fake.add_organization("TELMO-ADMIN", "O_telmo");
    fake.add_repository("octo", "api");
    fake.seed_object("GET", "/repos/octo/api/languages", json::parse(R"({"C++":1200,"CMake":40})"));
    fake.seed_list("/repos/octo/api/commits", json::Array{json::parse(kRouteCommit)});
    fake.seed_list("/repos/octo/api/collaborators", json::Array{json::parse(R"({"login":"ada","id":1})")});
    fake.seed_list("/repos/octo/api/releases", json::Array{});
    fake.seed_list("/repos/octo/api/contributors", json::Array{json::parse(R"({"login":"ada","contributions":3})")});
    fake.seed_object("POST", "/repos/octo/api/issues", json::parse(kRouteIssue), 201);
    fake.seed_list("/repos/octo/api/issues/42/comments",
                   json::Array{json::parse(R"({"id":7,"body":"hi","created_at":"2024-05-01T10:00:00Z",
                                             "updated_at":"2024-05-01T10:00:00Z"})")});
    fake.seed_object("POST", "/repos/octo/api/issues/42/comments", json::Object{{"id", 9}, {"body", "new"}}, 201);
    fake.seed_search("/search/issues", json::Array{json::Object{{"number", 5}}});
    fake.seed_statistic("/repos/octo/api/stats/participation", json::parse(R"({"all":[1,2],"owner":[0,1]})"), 1);
    fake.seed_statistic("/repos/octo/api/stats/contributors", json::parse(R"([{"total":3}])"), 0);
    fake.seed_statistic("/repos/octo/api/stats/commit_activity", json::parse(R"([{"week":1,"total":2}])"), 0);
    fake.seed_cursor_list("/orgs/octo/projectsV2",
                          json::Array{json::parse(R"({"number":1,"title":"Road","state":"open","owner":{"login":"octo"},
                                                     "created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"})")});
    fake.seed_cursor_list("/orgs/octo/projectsV2/1/fields", json::Array{json::Object{{"id", 3}, {"name", "Status"}}});
    fake.seed_object("GET", "/orgs/octo/projectsV2/1/items/77", json::Object{{"id", 77}});
    fake.seed_object("PATCH", "/orgs/octo/projectsV2/1/items/77", json::Object{{"id", 77}, {"updated", true}});
    fake.seed_object("GET", "/repos/octo/api/issues/42", json::parse(kRouteIssue));
    fake.seed_object("POST", "/orgs/octo/projectsV2/1/items", json::Object{{"id", 78}}, 201);
    fake.on_graphql([](const std::string& query, const json::Object&, const fakes::RecordedRequest&) -> json::Value {
      if (query.find("projectV2(number:") != std::string::npos) {
        const json::Object items{{"pageInfo", json::Object{{"hasNextPage", false}, {"endCursor", nullptr}}},
                                 {"nodes", json::Array{}}};
        return json::Object{{"data", json::Object{{"organization",
                                                   json::Object{{"projectV2", json::Object{{"items", items}}}}}}}};
      }
      if (query.find("organization(login:") != std::string::npos) {
        return json::Object{{"data", json::Object{{"organization", json::Object{{"id", "O_octo"}}}}}};
      }
      if (query.find("contributionsCollection") != std::string::npos) {
        const json::Array issues = json::parse(R"([{"repository":{"owner":{"login":"octo"},"name":"api"},
          "contributions":{"totalCount":2,"pageInfo":{"hasNextPage":false,"endCursor":null},
          "nodes":[{"issue":{"number":4,"state":"OPEN","stateReason":null,"title":"t","createdAt":"2024-03-01T00:00:00Z"}},
                   {"issue":{"number":6,"state":"CLOSED","stateReason":"COMPLETED","title":"u","createdAt":"2024-03-02T00:00:00Z"}}]}}])")
                                     .as_array();
        json::Object collection{{"commitContributionsByRepository", json::Array{}},
                                {"issueContributionsByRepository", issues},
                                {"pullRequestContributionsByRepository", json::Array{}},
                                {"pullRequestReviewContributionsByRepository", json::Array{}}};
        return json::Object{{"data", json::Object{{"user", json::Object{{"contributionsCollection", collection}}}}}};
      }
      return empty_connection_page(45);
    });
    fake.seed_list("/repos/octo/api/issues", json::Array{json::parse(kRouteIssue)});
    fake.seed_list("/repos/octo/api/pulls",
                   json::Array{json::parse(R"({"id":1,"number":3,"title":"Fix","html_url":"https://github.com/octo/api/pull/3",
                     "state":"open","draft":false,"user":{"login":"ada"},"labels":[],"assignees":[],
                     "created_at":"2024-05-01T08:30:00Z","updated_at":"2024-05-02T08:30:00Z","merged_at":null})")});
    fake.add_user("ada");
    fake.add_repository("TELMO-ADMIN", "api");
    fake.seed_list("/orgs/TELMO-ADMIN/members", json::Array{});
    linked_ = new_caller("routes");
    (void)link(linked_, "ada");
  }

  static json::Value rpc(const std::string& method, json::Object params, const TestCaller& caller) {
    http::Request request;
    request.method = "POST";
    request.url = std::string(testing::kApiUrl) + "/github/mcp";
    request.headers.add("Accept", "application/json, text/event-stream");
    request.headers.add("X-Api-Key", caller.api_key);
    request.headers.add("Authorization", "Bearer " + caller.token);
    request.body = http::JsonBody{json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}};
    const http::Response response = browser_->perform(request);
    EXPECT_EQ(response.status, 200) << response.body;
    std::string text = response.body;
    // An event stream carries the message on its "data: " line; a JSON body is the message.
    if (const auto at = text.find("data: "); text.rfind("{", 0) != 0 && at != std::string::npos) {
      text = text.substr(at + 6);
      text = text.substr(0, text.find('\n'));
    }
    return json::parse(text);
  }

  static inline TestCaller linked_;
};

TEST_F(GithubRoutesTest, TheRouteTableListsIntegrationRoutesThenTheGithubRoutesInOrder) {
  // A plugin of its own: its tasks go into a registry of their own.
  std::string directory = (std::filesystem::temp_directory_path() / "vesk-github-routes-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  {
    server::HostServices services(std::make_shared<const host::ConfigService>(
        std::map<std::string, std::string>{{"VESK_DATA_DIR", directory}}, false));
    auto router = std::make_shared<handler::Router>();
    const GithubApiPlugin plugin(server::PluginContext{services, router});
    check_route_table(*router);
  }
  std::filesystem::remove_all(directory);
}

void check_route_table(const handler::Router& router) {
  std::vector<std::string> paths;
  std::vector<std::string> not_tools;
  for (const auto& route : router.get_routes()) {
    if (std::find(paths.begin(), paths.end(), route.path) == paths.end()) paths.push_back(route.path);
    if (route.handler->is_excluded_from_mcp()) not_tools.push_back(route.handler->name());
  }
  const std::vector<std::string> expected{
      "/integrations", "/integrations/{user_identifier}", "/integration-exists", "/auth-schema",
      "/success-authorize-callback",
      // issues
      "/create_issue", "/get_issue", "/list_issues", "/list_issues_comments", "/add_issue_comment", "/search_issues",
      "/github_search_issue",
      // repositories
      "/list_commits", "/search_commits", "/list_collaborators", "/list_releases", "/list_contributors", "/list_languages",
      "/search_contributions",
      // pull requests
      "/list_pull_requests", "/search_pull_requests", "/get_pull", "/github_search_pr",
      // metrics
      "/get_all_contributor_commit_activity", "/get_the_last_year_of_commit_activity", "/get_weekly_commit_count",
      "/get_user_contribution_statistics",
      // projects
      "/list_project_items", "/add_project_item", "/get_project_item", "/update_project_item", "/list_projects", "/list_project_fields",
      // admin
      "/admin/revoke_integrations"};
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(not_tools, (std::vector<std::string>{"auth_schema", "search_all_issues", "search_commits", "search_pr",
                                                 "list_project_items", "revoke_integrations"}));
}

TEST_F(GithubRoutesTest, AMasterKeyActsWithTheServerTokenAndAUserWithTheirOwn) {
  const auto languages = [](const TestCaller& caller, std::optional<std::string> integration = std::nullopt) {
    return call("POST", "/list_languages", caller, json::Object{{"owner", "octo"}, {"repo", "api"}}, integration);
  };
  const auto token_sent = [] {
    return api_->requests_to("/repos/octo/api/languages").back().header("Authorization");
  };
  // A master key with another user's token and an integration header still
  // acts with the server's token.
  TestCaller master_with_extras{testing::kMasterKey, linked_.token, "", ""};
  EXPECT_EQ(data(languages(master_with_extras, "ada")).at("C++"), json::Value(1200));
  EXPECT_EQ(token_sent(), std::string("Bearer ") + testing::kServerToken);

  EXPECT_EQ(languages(linked_).status, 200);
  EXPECT_EQ(token_sent(), "Bearer " + *stored(linked_, "ada")->auth_string);

  const auto unknown = languages(linked_, "nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.body.find("Integration does not exist: No nobody account found on github. Please integrate first."),
            std::string::npos);
  const auto none = languages(new_caller("unlinked"));
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("No account is linked to github"), std::string::npos);
  EXPECT_EQ(languages(TestCaller{"not-a-key", "", "", ""}).status, 401);
}

TEST_F(GithubRoutesTest, EachRouteAnswersOnItsMainPath) {
  struct Case {
    const char* path;
    const char* body;
    std::function<void(const json::Value& envelope)> check;
  };
  const Case cases[] = {
      {"/create_issue", R"({"owner":"octo","repo":"api","title":"Crash"})",
       [](const json::Value& e) { EXPECT_EQ(e.at("data").at("number"), json::Value(42)); }},
      {"/get_issue", R"({"owner":"octo","repo":"api","issue_number":42})",
       [](const json::Value& e) { EXPECT_TRUE(e.at("data").is_null()); }},
      {"/list_issues", R"({"owner":"octo","repo":"api","per_page":20})",
       [](const json::Value& e) {
         EXPECT_EQ(e.at("meta").at("total"), json::Value(45));
         EXPECT_EQ(e.at("meta").at("total_page"), json::Value(3));
         EXPECT_EQ(e.at("meta").at("forwards_cursor"), json::Value("e"));
       }},
      {"/list_issues_comments", R"({"owner":"octo","repo":"api","issue_number":42})",
       [](const json::Value& e) {
         EXPECT_EQ(e.at("data").at(0).at("id"), json::Value(7));
         EXPECT_EQ(e.at("meta").at("total"), json::Value(1));
       }},
      {"/add_issue_comment", R"({"owner":"octo","repo":"api","issue_number":42,"body":"new"})",
       [](const json::Value& e) { EXPECT_EQ(e.at("data").at("id"), json::Value(9)); }},
      {"/search_issues", R"({"repositories":["octo/api"],"response_fields":["number","title"]})",
       [](const json::Value& e) {
         EXPECT_EQ(e.at("data"), json::parse(R"([{"number":42,"title":"Crash"}])"));
         EXPECT_EQ(e.at("meta").at("total"), json::Value(1));
       }},
      {"/github_search_issue", R"({"query":"bug","sort":null})",
       [](const json::Value& e) {
         EXPECT_EQ(e.at("data").at(0).at("number"), json::Value(5));
         EXPECT_EQ(e.at("meta"), json::Value(json::Object{{"total", 1}}));
       }},
      {"/list_commits", R"({"owner":"octo","repo":"api"})",
       [](const json::Value& e) {
         EXPECT_EQ(e.at("data").at(0).at("sha"), json::Value("abc"));
         EXPECT_EQ(e.at("meta").at("total"), json::Value(1));
       }},
      {"/list_collaborators", R"({"owner":"octo","repo":"api"})",
       [](const json::Value& e) { EXPECT_EQ(e.at("data").at(0).at("login"), json::Value("ada")); }},
      {"/list_releases", R"({"owner":"octo","repo":"api"})",
       [](const json::Value& e) { EXPECT_EQ(e.at("data"), json::Value(json::Array{})); }},
      {"/list_contributors", R"({"owner":"octo","repo":"api","anon":true})",
       [](const json::Value& e) { EXPECT_EQ(e.at("data").at(0).at("contributions"), json::Value(3)); }},
      {"/list_languages", R"({"owner":"octo","repo":"api"})",
       [](const json::Value& e) {
         EXPECT_EQ(e.at("data"), json::parse(R"({"C++":1200,"CMake":40})"));
         EXPECT_TRUE(e.at("meta").is_null());
       }},
      {"/list_pull_requests", R"({"owner":"octo","repo":"api","per_page":20})",
       [](const json::Value& e) { EXPECT_EQ(e.at("meta").at("total_page"), json::Value(3)); }},
      {"/search_pull_requests", R"({"repositories":["octo/api"]})",
       [](const json::Value& e) {
         EXPECT_EQ(e.at("data").at(0).at("number"), json::Value(3));
         EXPECT_EQ(e.at("meta").at("total"), json::Value(1));
       }},
      {"/get_pull", R"({"owner":"octo","repo":"api","pull_number":3})",
       [](const json::Value& e) { EXPECT_TRUE(e.at("data").is_null()); }},
      {"/github_search_pr", R"({"query":"fix","sort":"created"})",
       [](const json::Value& e) { EXPECT_EQ(e.at("meta").at("total"), json::Value(1)); }},
      {"/get_all_contributor_commit_activity", R"({"owner":"octo","repo":"api"})",
       [](const json::Value& e) { EXPECT_EQ(e.at("data").at(0).at("total"), json::Value(3)); }},
      {"/get_the_last_year_of_commit_activity", R"({"owner":"octo","repo":"api"})",
       [](const json::Value& e) { EXPECT_EQ(e.at("data").at(0).at("week"), json::Value(1)); }},
      {"/list_project_items", R"({"organization":"octo","number":1})",
       [](const json::Value& e) {
         EXPECT_EQ(e.at("data"), json::Value(json::Array{}));
         EXPECT_EQ(e.at("meta").at("total"), json::Value(0));
       }},
      {"/add_project_item",
       R"({"organization":"octo","project_number":1,"repository":"api","content_type":"Issue","content_number":42})",
       [](const json::Value& e) { EXPECT_EQ(e.at("data").at("id"), json::Value(78)); }},
      {"/get_project_item", R"({"organization":"octo","project_number":1,"item_id":77})",
       [](const json::Value& e) { EXPECT_EQ(e.at("data").at("id"), json::Value(77)); }},
      {"/update_project_item",
       R"({"organization":"octo","project_number":1,"item_id":77,"fields":[{"id":3,"value":"Done"},{"id":4,"value":null}]})",
       [](const json::Value& e) { EXPECT_EQ(e.at("data").at("updated"), json::Value(true)); }},
      {"/list_projects", R"({"organization":"octo"})",
       [](const json::Value& e) {
         EXPECT_EQ(e.at("data").at(0).at("title"), json::Value("Road"));
         EXPECT_EQ(e.at("meta").at("total"), json::Value(1));
       }},
      {"/list_project_fields", R"({"organization":"octo","project_number":1})",
       [](const json::Value& e) {
         EXPECT_EQ(e.at("data").at("data").at(0).at("name"), json::Value("Status"));
         EXPECT_EQ(e.at("data").at("meta").at("total"), json::Value(1));
         EXPECT_TRUE(e.at("meta").is_null());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto response = call("POST", c.path, linked_, json::parse(c.body));
    ASSERT_EQ(response.status, 200) << response.body;
    c.check(response.json());
  }
  EXPECT_EQ(api_->requests_to("/orgs/octo/projectsV2/1/items/77").back().json(),
            json::parse(R"({"fields":[{"id":3,"value":"Done"},{"id":4,"value":null}]})"));
  EXPECT_EQ(api_->requests_to("/repos/octo/api/contributors").front().query_param("anon"), "true");
  EXPECT_EQ(call("POST", "/list_commits", linked_, json::parse(R"({"owner":"octo"})")).status, 422);
}

TEST_F(GithubRoutesTest, RepositoryStatisticsAnswerGithubsStatus) {
  const auto first = call("POST", "/get_weekly_commit_count", linked_, json::parse(R"({"owner":"octo","repo":"api"})"));
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.json(), json::parse(R"({"data":null,"meta":null})"));
  const auto ready = call("POST", "/get_weekly_commit_count", linked_, json::parse(R"({"owner":"octo","repo":"api"})"));
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.json().at("data").at("all"), json::parse("[1,2]"));
}

TEST_F(GithubRoutesTest, AnEmptyRepositoryHasAnEmptyListOfContributors) {
  // GitHub's answer for a repository without commits: 204 and no body.
  api_->server().on("GET", "/repos/octo/empty/contributors", fakes::Reply{.status = 204, .content_type = ""});
  const auto answer = call("POST", "/list_contributors", linked_, json::parse(R"({"owner":"octo","repo":"empty"})"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json().at("data"), json::Value(json::Array{}));
}

TEST_F(GithubRoutesTest, ContributionStatisticsKeepLoginsAndTrimBreakdownsAsAsked) {
  const auto stats = [](const char* body) {
    return data(call("POST", "/get_user_contribution_statistics", linked_, json::parse(body)));
  };
  // Default: breakdown entries kept, their number lists emptied; the login
  // keyed as written.
  const json::Value trimmed =
      stats(R"({"username":"OctoCat","since":"2024-03-01","until":"2024-03-31","statistics":["issue"]})");
  const json::Value& issues = trimmed.at("OctoCat").at("issues_stats");
  EXPECT_EQ(issues.at("total_contributions"), json::Value(2));
  EXPECT_EQ(issues.at("breakdown").at(0).at("issue_numbers"), json::Value(json::Array{}));
  EXPECT_EQ(issues.at("breakdown").at(0).at("count_closed"), json::Value(1));
  EXPECT_TRUE(trimmed.at("OctoCat").at("commits_stats").is_null());

  const json::Value full = stats(
      R"({"username":["OctoCat"],"organization":"octo","since":"2024-03-01","until":"2024-03-31",
          "statistics":["issue"],"exclude_detailed_breakdown":false})");
  EXPECT_EQ(full.at("OctoCat").at("issues_stats").at("breakdown").at(0).at("issue_numbers"), json::parse("[4,6]"));

  const json::Value totals = stats(
      R"({"username":"OctoCat","since":"2024-03-01","until":"2024-03-31","statistics":["issue"],
          "exclude_breakdown":true})");
  EXPECT_FALSE(totals.at("OctoCat").at("issues_stats").as_object().contains("breakdown"));

  const auto refused = call("POST", "/get_user_contribution_statistics", linked_, json::parse("{}"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Either username or organization must be provided"), std::string::npos);
}

TEST_F(GithubRoutesTest, TheContributorSearchAnswersARecordOrAnErrorStatus) {
  const json::Value found = data(call("POST", "/search_contributions", linked_,
                                      json::parse(R"({"name":"ada","repositories":["api"],"since":"2024-03-01",
                                                      "until":"2024-03-31"})")));
  EXPECT_EQ(found.at("username"), json::Value("ada"));
  EXPECT_EQ(found.at("total_issues_created"), json::Value(1));
  EXPECT_EQ(found.at("repositories"), json::parse(R"(["TELMO-ADMIN/api"])"));
  EXPECT_EQ(found.at("user_display_name"), json::Value("ada"));

  const auto missing = call("POST", "/search_contributions", linked_,
                            json::parse(R"({"name":"nobody at all","since":"2024-03-01","until":"2024-03-31"})"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("Could not find GitHub user with name, username, or email: nobody at all."),
            std::string::npos);

  // Matched at a cost of its length times each login's: refused before any call to GitHub.
  const auto too_long = call("POST", "/search_contributions", linked_,
                             json::Value(json::Object{{"name", std::string(257, 'a')},
                                                      {"since", "2024-03-01"},
                                                      {"until", "2024-03-31"}}));
  EXPECT_EQ(too_long.status, 422);
  EXPECT_NE(too_long.body.find("String should have at most 256 characters"), std::string::npos) << too_long.body;
}

TEST_F(GithubRoutesTest, McpOffersTheToolRoutesAndAnswersTheSameEnvelope) {
  const json::Value listed = rpc("tools/list", {}, linked_);
  std::vector<std::string> names;
  for (const auto& tool : listed.at("result").at("tools").as_array()) names.emplace_back(tool.at("name").as_string());
  for (const char* name : {"github_create_issue_handler", "github_get_commits", "github_search_contributions",
                           "github_list_pull_requests", "github_github_search_pr", "github_get_user_contribution_statistics",
                           "github_list_project_fields", "initiate_github_integration",
                           "check_user_has_github_integration"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(std::find(names.begin(), names.end(), "github_revoke_integrations"), names.end());

  const json::Value called = rpc(
      "tools/call",
      {{"name", "github_get_languages"}, {"arguments", json::Object{{"request", json::Object{{"owner", "octo"}, {"repo", "api"}}}}}},
      linked_);
  const std::string text(called.at("result").at("content").at(0).at("text").as_string());
  EXPECT_EQ(json::parse(text), json::parse(R"({"data":{"C++":1200,"CMake":40},"meta":null})")) << text;
}

TEST(ExcludeBreakdowns, TrimsOnlyWhatEachModeAsks) {
  const json::Value stats = json::parse(
      R"({"a":{"breakdown":[{"repository":"r","count":2,"issue_numbers":[1,2],"extra":{"x":1}},[1],3],"total":2},
          "b":null,"c":[{"breakdown":[]}]})");
  EXPECT_EQ(json::dump(routes::exclude_breakdowns(stats)), R"({"a":{"total":2},"b":null,"c":[{}]})");
  EXPECT_EQ(json::dump(routes::exclude_breakdowns(stats, true)),
            R"({"a":{"breakdown":[{"repository":"r","count":2,"issue_numbers":[]},3],"total":2},"b":null,)"
            R"("c":[{"breakdown":[]}]})");
  EXPECT_EQ(routes::exclude_breakdowns(json::Value(5), true), json::Value(5));
  // The input is left as it was.
  EXPECT_EQ(stats.at("a").at("breakdown").at(0).at("issue_numbers"), json::parse("[1,2]"));
}

}  // namespace
}  // namespace vesk::github
