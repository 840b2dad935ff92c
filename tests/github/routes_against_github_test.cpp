// The GitHub routes end to end against a fake GitHub that refuses what GitHub
// refuses: every call names the program (GitHub answers 403 otherwise), the
// filters a caller gives reach GitHub, GitHub's reasons for a failed GraphQL
// query reach the caller, and a search sorts before it cuts records down.

#include "fakes/fake_github.hpp"
#include "github/github_server.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vesk::github {
namespace {

using testing::GithubServerTest;
using testing::TestCaller;

json::Value dated_issue(int number, const std::string& created, const std::string& updated) {
  return fakes::github_issue(number, "sorted", created, updated);
}

class GithubRoutesAgainstGithubTest : public GithubServerTest {
 protected:
  static void SetUpTestSuite() {
    GithubServerTest::SetUpTestSuite();
    auto& fake = *api_;
    fake.add_organization("octo", "O_octo");
    fake.add_repository("octo", "api");
    fake.seed_object("GET", "/repos/octo/api/languages", json::parse(R"({"C++":1200})"));
    fake.seed_list("/repos/octo/api/commits", json::Array{});
    // Listed oldest first, as the search asks GitHub; updated in another order.
    fake.seed_list("/repos/octo/sorted/issues",
                   json::Array{dated_issue(1, "2024-05-01T00:00:00Z", "2024-06-03T00:00:00Z"),
                               dated_issue(2, "2024-05-02T00:00:00Z", "2024-06-09T00:00:00Z"),
                               dated_issue(3, "2024-05-03T00:00:00Z", "2024-06-01T00:00:00Z"),
                               dated_issue(4, "2024-05-04T00:00:00Z", "2024-06-07T00:00:00Z")});
    fake.on_graphql([](const std::string&, const json::Object& variables, const fakes::RecordedRequest&) -> json::Value {
      const auto* repo = variables.if_contains("repo");
      if (repo != nullptr && repo->is_string() && repo->get_string() == "missing") {
        return json::parse(R"({"data":{"repository":null},"errors":[{"type":"NOT_FOUND","path":["repository"],
          "locations":[{"line":1,"column":60}],
          "message":"Could not resolve to a Repository with the name 'octo/missing'."}]})");
      }
      const json::Object connection{{"totalCount", 0},
                                    {"nodes", json::Array{}},
                                    {"pageInfo", json::Object{{"hasNextPage", false},
                                                              {"hasPreviousPage", false},
                                                              {"startCursor", nullptr},
                                                              {"endCursor", nullptr}}}};
      return json::Object{{"data", json::Object{{"repository", json::Object{{"issues", connection}}}}}};
    });
    linked_ = new_caller("against-github");
    (void)link(linked_, "ada");
  }

  static inline TestCaller linked_;
};

TEST_F(GithubRoutesAgainstGithubTest, EveryCallToGithubNamesTheProgram) {
  const TestCaller caller = new_caller("named");
  api_->server().clear_requests();

  // The sign-in's account lookup, a REST route, a GraphQL route and the
  // grant's revocation: each is refused by GitHub without a User-Agent.
  (void)link(caller, "named-user");
  ASSERT_TRUE(stored(caller, "named-user")) << "the account lookup after the code exchange failed";
  EXPECT_EQ(call("POST", "/list_languages", caller, json::Object{{"owner", "octo"}, {"repo", "api"}}).status, 200);
  const auto listed = call("POST", "/list_issues", caller, json::Object{{"owner", "octo"}, {"repo", "api"}});
  EXPECT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(data(call("DELETE", "/integrations/named-user", caller)).at("success"), json::Value(true));

  const auto requests = api_->server().requests();
  std::vector<std::string> paths;
  for (const auto& request : requests) {
    paths.push_back(request.path);
    EXPECT_EQ(request.header("User-Agent"), "vesk-connectors/1.0.0") << request.path;
  }
  const std::string grant = "/applications/" + std::string(fakes::FakeGithub::kClientId) + "/grant";
  for (const std::string& path : std::vector<std::string>{"/user", "/repos/octo/api/languages", "/graphql", grant}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path << " was not called";
  }
}

TEST_F(GithubRoutesAgainstGithubTest, ACommitListingAsksGithubForTheCommitter) {
  const auto response = call("POST", "/list_commits", linked_,
                             json::Object{{"owner", "octo"}, {"repo", "api"}, {"author", "ada"}, {"committer", "bob"}});
  ASSERT_EQ(response.status, 200) << response.body;
  const auto sent = api_->requests_to("/repos/octo/api/commits").back();
  EXPECT_EQ(sent.query_param("committer"), "bob");
  EXPECT_EQ(sent.query_param("author"), "ada");
}

TEST_F(GithubRoutesAgainstGithubTest, GithubsReasonForAFailedQueryReachesTheCaller) {
  const auto response = call("POST", "/list_issues", linked_, json::Object{{"owner", "octo"}, {"repo", "missing"}});
  EXPECT_EQ(response.status, 400);
  const std::string detail(response.json().at("detail").as_string());
  EXPECT_EQ(detail, "Errors occurred while executing the query: Could not resolve to a Repository with the name "
                    "'octo/missing'.");
  const std::string token = *stored(linked_, "ada")->auth_string;
  EXPECT_EQ(response.body.find(token), std::string::npos);
  EXPECT_EQ(response.body.find("$owner"), std::string::npos) << "no query text: " << response.body;
}

TEST_F(GithubRoutesAgainstGithubTest, AnIssueSearchSortsByTheRequestedTimeEvenWhenItIsNotAmongTheFields) {
  struct Case {
    const char* name;
    json::Object body;
    std::vector<std::int64_t> numbers;
  };
  const Case kCases[]{
      {"updated, newest first",
       {{"repositories", json::Array{"octo/sorted"}}, {"fields", json::Array{"number", "title"}}, {"sort", "updated"},
        {"direction", "desc"}},
       {2, 4, 1, 3}},
      {"updated, oldest first, summarised",
       {{"repositories", json::Array{"octo/sorted"}}, {"fields", json::Array{"number"}}, {"sort", "updated"},
        {"direction", "asc"}, {"summarize", true}},
       {3, 1, 4, 2}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const json::Value found = data(call("POST", "/search_issues", linked_, c.body));
    std::vector<std::int64_t> numbers;
    for (const auto& record : found.as_array()) {
      numbers.push_back(record.at("number").as_int64());
      EXPECT_FALSE(record.as_object().contains("updated_at")) << "a field that was not asked for";
    }
    EXPECT_EQ(numbers, c.numbers);
  }
}

}  // namespace
}  // namespace vesk::github
