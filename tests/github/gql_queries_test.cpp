// The GraphQL reads against the fake GitHub, which checks every document's
// fragments as GitHub does: what is sent (page arguments, variables) and how
// the answers become models, pages and sweeps.

#include "github/services/graphql/contributions.hpp"
#include "github/services/graphql/exception.hpp"
#include "github/services/graphql/issue.hpp"
#include "github/services/graphql/pull_request.hpp"
#include "github/services/errors.hpp"
#include "host/cache/memory_cache.hpp"
#include "record/errors.hpp"
#include "down_cache.hpp"
#include "github_fixture.hpp"

#include <mutex>

namespace vesk::github {
namespace {

struct Sent {
  std::string query;
  json::Object variables;
};

class GqlQueriesTest : public GithubTest {
 protected:
  // Answers with `answer(n, query, variables)` for the n-th request (from 0)
  // and records what was sent.
  void answer_with(std::function<json::Value(std::size_t, const std::string&, const json::Object&)> answer) {
    fake.on_graphql([this, answer](const std::string& query, const json::Object& variables, const fakes::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      sent_.push_back({query, variables});
      return answer(sent_.size() - 1, query, variables);
    });
  }
  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

json::Value data(json::Value inner) { return json::Object{{"data", std::move(inner)}}; }

json::Value issue_page(std::int64_t total, bool next) {
  json::Object connection{{"totalCount", total},
                          {"nodes", json::Array{}},
                          {"pageInfo", json::Object{{"hasNextPage", next},
                                                    {"hasPreviousPage", false},
                                                    {"startCursor", nullptr},
                                                    {"endCursor", nullptr}}}};
  return data(json::Object{{"repository", json::Object{{"issues", connection}, {"pullRequests", connection}}}});
}

TEST_F(GqlQueriesTest, IssueListSendsSanitisedPageOrderAndFilterAndCountsPages) {
  answer_with([](std::size_t, const std::string&, const json::Object&) { return issue_page(31, true); });
  struct Case {
    const char* name;
    ListIssuesOptions options;
    const char* page_text;
    json::Value order;
    json::Value filter;
    std::int64_t total_page;
  };
  const json::Value default_order = json::Object{{"field", "UPDATED_AT"}, {"direction", "DESC"}};
  const Case kCases[]{
      {"defaults", {}, "issues(, first: 30, orderBy", default_order, nullptr, 2},
      {"too big a page", {.per_page = 500}, "issues(, first: 100, orderBy", default_order, nullptr, 1},
      {"negative page", {.per_page = -5}, "issues(, first: 1, orderBy", default_order, nullptr, 31},
      {"empty order texts",
       {.order_by = "", .direction = ""},
       "issues(, first: 30,",
       default_order,
       nullptr,
       2},
      {"last page before a cursor",
       {.order_by = "COMMENTS", .direction = "ASC", .cursor = "Y3Vy+1", .from_last = true, .filter_by = GQLIssueFilter{}},
       "issues(, last: 30, before: \"Y3Vy+1\", orderBy",
       json::Object{{"field", "COMMENTS"}, {"direction", "ASC"}},
       json::Object{},
       2},
      {"filter in declaration order",
       {.filter_by = GQLIssueFilter{.created_by = "ada",
                                    .labels = std::vector<std::string>{},
                                    .milestone_number = "7",
                                    .states = std::vector{GQLIssueState::CLOSED, GQLIssueState::OPEN}}},
       "first: 30",
       default_order,
       json::Object{{"createdBy", "ada"}, {"labels", json::Array{}}, {"milestoneNumber", "7"},
                    {"states", json::Array{"CLOSED", "OPEN"}}},
       2},
  };
  std::size_t at = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto [issues, meta] = gql_list_issues(*http, credential, "octo", "api", c.options);
    const auto request = sent().at(at++);
    EXPECT_NE(request.query.find(c.page_text), std::string::npos) << request.query.substr(request.query.find("issues("), 80);
    EXPECT_EQ(request.variables.at("orderBy"), c.order);
    EXPECT_EQ(request.variables.at("filterBy"), c.filter);
    // The filter keys keep declaration order, not the order they were set in.
    if (c.filter.is_object() && !c.filter.as_object().empty()) {
      EXPECT_EQ(json::dump(request.variables.at("filterBy")), json::dump(c.filter));
    }
    EXPECT_EQ(meta.total, 31);
    EXPECT_EQ(meta.total_page, c.total_page);
    EXPECT_TRUE(meta.has_next);
    EXPECT_FALSE(meta.backwards_cursor);
  }
}

TEST_F(GqlQueriesTest, AnUnknownIssueOrderFieldIsRefusedBeforeAnyRequest) {
  answer_with([](std::size_t, const std::string&, const json::Object&) { return issue_page(0, false); });
  EXPECT_THROW((void)gql_list_issues(*http, credential, "octo", "api", {.order_by = "comments"}), record::ValidationError);
  EXPECT_TRUE(sent().empty());
}

TEST_F(GqlQueriesTest, PullRequestListSendsFourFilterVariablesAndAPageTextWithoutLeadingComma) {
  answer_with([](std::size_t, const std::string&, const json::Object&) { return issue_page(0, false); });
  (void)gql_list_pull_requests(*http, credential, "octo", "api", {});
  (void)gql_list_pull_requests(
      *http, credential, "octo", "api",
      {.states = std::vector{GQLPullRequestState::OPEN, GQLPullRequestState::MERGED},
       .labels = std::vector<std::string>{"bug"}, .head = "feature", .cursor = "c1", .order_by = "CREATED_AT"});
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  for (const char* key : {"states", "labels", "headRefName", "baseRefName"}) {
    EXPECT_TRUE(requests[0].variables.at(key).is_null()) << key;
  }
  EXPECT_NE(requests[0].query.find("pullRequests(\n            first: 30,"), std::string::npos);
  EXPECT_EQ(requests[1].variables.at("states"), (json::Array{"OPEN", "MERGED"}));
  EXPECT_EQ(requests[1].variables.at("orderBy"), (json::Object{{"field", "CREATED_AT"}, {"direction", "DESC"}}));
  EXPECT_EQ(requests[1].variables.at("headRefName"), "feature");
  EXPECT_NE(requests[1].query.find("first: 30, after: \"c1\","), std::string::npos);
}

json::Value details_page(std::string_view connection, std::int64_t first_number, int count, json::Value has_next,
                         json::Value cursor) {
  json::Array nodes;
  for (int i = 0; i < count; ++i) nodes.push_back(json::Object{{"number", first_number + i}});
  return data(json::Object{
      {"repository",
       json::Object{{connection, json::Object{{"nodes", nodes},
                                              {"pageInfo", json::Object{{"hasNextPage", has_next}, {"endCursor", cursor}}}}}}}});
}

// The operation GitHub receives after the fragments, the paging filled in.
std::string details_operation(const std::string& query_name, const std::string& connection,
                              const std::string& fragment) {
  return "\nquery " + query_name + "($owner: String!, $repo: String!) {\n"
         "    repository(owner: $owner, name: $repo) {\n"
         "        " + connection + "(, first: 100) {\n"
         "            nodes {\n"
         "                ..." + fragment + "\n"
         "            }\n"
         "            pageInfo {\n"
         "                hasNextPage\n"
         "                endCursor\n"
         "            }\n"
         "        }\n"
         "    }\n"
         "}\n";
}

TEST_F(GqlQueriesTest, ProjectDetailsSweepsFollowCursorsUntilNoNextPage) {
  for (const std::string connection : {"issues", "pullRequests"}) {
    SCOPED_TRACE(connection);
    const std::string name = connection == "issues" ? "IssueProjectDetails" : "PullRequestProjectDetails";
    answer_with([connection](std::size_t, const std::string& query, const json::Object&) {
      // 250 items: 100, 100, then 50 with a null flag ending the sweep.
      if (query.find("after:") == std::string::npos) return details_page(connection, 1, 100, true, "c1");
      if (query.find("after: \"c1\"") != std::string::npos) return details_page(connection, 101, 100, true, "c2");
      return details_page(connection, 201, 50, nullptr, nullptr);
    });
    std::vector<std::int64_t> numbers;
    if (connection == "issues") {
      for (const auto& d : gql_get_all_issues_project_details(*http, credential, "octo", "api")) numbers.push_back(d.number);
    } else {
      for (const auto& d : gql_get_all_pull_request_project_details(*http, credential, "octo", "api")) {
        numbers.push_back(d.number);
      }
    }
    ASSERT_EQ(numbers.size(), 250u);
    EXPECT_EQ(numbers.back(), 250);
    const auto requests = sent();
    const auto tail = requests.end() - 3;
    EXPECT_NE(tail[0].query.find("(, first: 100)"), std::string::npos);
    EXPECT_TRUE(tail[0].query.ends_with(details_operation(name, connection, name))) << tail[0].query;
    EXPECT_NE(tail[1].query.find("(, first: 100, after: \"c1\")"), std::string::npos);
    EXPECT_NE(tail[2].query.find("(, first: 100, after: \"c2\")"), std::string::npos);
  }
}

TEST_F(GqlQueriesTest, AFailureOnALaterPageFailsTheWholeSweepAndANullRepositoryIsAClearError) {
  answer_with([](std::size_t n, const std::string&, const json::Object&) -> json::Value {
    if (n == 0) return details_page("issues", 1, 100, true, "c1");
    if (n == 1) return json::Object{{"errors", json::Array{json::Object{{"message", "boom"}}}}};
    return data(json::Object{{"repository", nullptr}});
  });
  EXPECT_THROW((void)gql_get_all_issues_project_details(*http, credential, "octo", "api"), GraphQLError);
  EXPECT_THROW((void)gql_get_issue(*http, credential, "octo", "gone", 1), GithubRequestError);
}

// --- contributions -------------------------------------------------------

json::Object contribution_entry(const std::string& repo, std::int64_t total, json::Array nodes, bool next,
                                const std::string& cursor, bool first_page) {
  json::Object connection{{"pageInfo", json::Object{{"hasNextPage", next}, {"endCursor", cursor}}}, {"nodes", nodes}};
  if (first_page) connection["totalCount"] = total;
  const auto slash = repo.find('/');
  return json::Object{{"repository", json::Object{{"owner", json::Object{{"login", repo.substr(0, slash)}}},
                                                  {"name", repo.substr(slash + 1)}}},
                      {"contributions", connection}};
}

json::Array issue_nodes(int from, int count) {
  json::Array out;
  for (int i = 0; i < count; ++i) {
    out.push_back(json::Object{{"issue", json::Object{{"number", from + i}, {"state", "OPEN"}, {"stateReason", nullptr},
                                                      {"title", "t"}, {"createdAt", "2024-03-01T00:00:00Z"}}}});
  }
  return out;
}

json::Value collection(json::Object fields) {
  return data(json::Object{{"user", json::Object{{"contributionsCollection", std::move(fields)}}}});
}

TEST_F(GqlQueriesTest, ContributionsPageLongRepositoriesAndCacheEachKindPerCaller) {
  answer_with([](std::size_t, const std::string&, const json::Object& variables) -> json::Value {
    if (!variables.contains("fragmentCursor")) {
      return collection(json::Object{
          {"issueContributionsByRepository",
           json::Array{contribution_entry("octo/api", 250, issue_nodes(1, 100), true, "p1", true),
                       contribution_entry("octo/web", 1, issue_nodes(900, 1), false, "", true)}},
          {"pullRequestContributionsByRepository", json::Array{}}});
    }
    const std::string cursor(variables.at("fragmentCursor").as_string());
    const bool last = cursor == "p2";
    return collection(json::Object{
        {"issueContributionsByRepository",
         json::Array{contribution_entry("octo/web", 1, issue_nodes(900, 1), false, "", false),
                     contribution_entry("octo/api", 0, issue_nodes(last ? 201 : 101, last ? 50 : 100), !last,
                                        last ? "" : "p2", false)}}});
  });
  host::MemoryCache cache;
  const std::vector kinds{FragmentTypes::ISSUE, FragmentTypes::PULL_REQUEST};
  const auto result = get_user_contributions(*http, credential, cache, "ada", "2024-03-01", "2024-03-31", kinds);
  const auto& issues = result.at("issue").as_array();
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].at("repository"), "octo/api");
  EXPECT_EQ(issues[0].at("total_count"), 250);
  EXPECT_EQ(issues[0].at("additional_data").as_array().size(), 250u);
  EXPECT_EQ(issues[0].at("additional_data").as_array().back().at("number"), 250);
  EXPECT_EQ(issues[1].at("additional_data").as_array().size(), 1u);
  EXPECT_EQ(result.at("pull_request"), json::Array{});
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].variables.at("from"), "2024-03-01T00:00:00Z");
  // A bare date as the end of the period counts that whole day.
  EXPECT_EQ(requests[0].variables.at("to"), "2024-03-31T23:59:59Z");
  EXPECT_TRUE(requests[0].variables.at("organizationID").is_null());
  EXPECT_NE(requests[0].query.find("issueContributionsByRepository"), std::string::npos);
  EXPECT_EQ(requests[0].query.find("commitContributionsByRepository"), std::string::npos);
  EXPECT_EQ(requests[1].variables.at("fragmentCursor"), "p1");

  // The same caller is answered from the cache; another credential is not.
  EXPECT_EQ(get_user_contributions(*http, credential, cache, "ada", "2024-03-01", "2024-03-31", kinds), result);
  EXPECT_EQ(sent().size(), 3u);
  fake.add_token("gho_bob", "bob");
  credentials::BearerTokenAuthentication other{"gho_bob"};
  (void)get_user_contributions(*http, other, cache, "ada", "2024-03-01", "2024-03-31", {FragmentTypes::PULL_REQUEST});
  EXPECT_EQ(sent().size(), 4u);
}

TEST_F(GqlQueriesTest, ContributionsAreFetchedWhileTheCacheIsDown) {
  answer_with([](std::size_t, const std::string&, const json::Object&) -> json::Value {
    return collection(json::Object{{"issueContributionsByRepository",
                                    json::Array{contribution_entry("octo/api", 2, issue_nodes(1, 2), false, "", true)}}});
  });
  DownCache down;
  const auto result =
      get_user_contributions(*http, credential, down, "ada", "2024-03-01", "2024-03-31", {FragmentTypes::ISSUE});
  EXPECT_EQ(result.at("issue").as_array()[0].at("additional_data").as_array().size(), 2u);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(GqlQueriesTest, ContributionPagingEndsWhenAPageNoLongerListsTheRepository) {
  answer_with([](std::size_t n, const std::string&, const json::Object&) -> json::Value {
    if (n == 0) {
      return collection(json::Object{{"issueContributionsByRepository",
                                      json::Array{contribution_entry("octo/api", 150, issue_nodes(1, 100), true, "p1", true)}}});
    }
    return collection(json::Object{{"issueContributionsByRepository", json::Array{}}});
  });
  host::MemoryCache cache;
  const auto result =
      get_user_contributions(*http, credential, cache, "ada", "2024-03-01", "2024-03-31", {FragmentTypes::ISSUE});
  EXPECT_EQ(result.at("issue").as_array()[0].at("additional_data").as_array().size(), 100u);
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(GqlQueriesTest, AContributionErrorCachesNothingForTheKindThatFailed) {
  answer_with([](std::size_t, const std::string&, const json::Object&) -> json::Value {
    return json::Object{{"errors", json::Array{json::Object{{"message", "no such user"}}}}};
  });
  host::MemoryCache cache;
  EXPECT_THROW((void)get_user_contributions(*http, credential, cache, "ghost", "2024-03-01", "2024-03-31",
                                            {FragmentTypes::COMMIT}),
               GraphQLError);
  EXPECT_THROW((void)get_user_contributions(*http, credential, cache, "ghost", "yesterday", "2024-03-31",
                                            {FragmentTypes::COMMIT}),
               host::BadRequestException);
  EXPECT_EQ(sent().size(), 1u);
}

}  // namespace
}  // namespace vesk::github
