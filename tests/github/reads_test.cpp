#include "github/services/errors.hpp"
#include "github/helpers/metrics.hpp"
#include "github/helpers/pull_requests.hpp"
#include "github/helpers/repositories.hpp"
#include "github/helpers/search.hpp"
#include "github_fixture.hpp"
#include "host/cache/memory_cache.hpp"
#include "record/typed_record.hpp"

#include <functional>

namespace vesk::github {
namespace {

std::vector<std::string> query_names(const fakes::RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [name, value] : r.query) names.push_back(name);
  return names;
}

json::Array numbered(int count) {
  json::Array items;
  for (int i = 1; i <= count; ++i) items.push_back(json::Object{{"number", i}});
  return items;
}

const char* const kCommit = R"({"url":"u","sha":"abc","node_id":"C","html_url":"h","comments_url":"c",
  "commit":{"url":"u","message":"Fix","comment_count":0,"tree":{"sha":"t","url":"tu"},
            "verification":{"verified":false,"reason":"unsigned"},
            "author":{"name":"Ada","email":"ada@example.com","date":"2024-05-01T08:30:00Z"},"committer":null},
  "parents":[],"author":null,"committer":null})";

using RepositoryReads = GithubTest;

TEST_F(RepositoryReads, PullRequestListingSendsFiltersInOrderAndCountsTheLastPage) {
  fake.seed_list("/repos/octo/api/pulls", numbered(65));
  const auto [items, meta] = get_pull_requests(*http, credential, "octo", "api",
                                               {.state = "closed", .sort = "updated", .direction = "asc"});
  EXPECT_EQ(items.as_array().size(), 30u);
  EXPECT_EQ(meta.total, 65);
  EXPECT_EQ(meta.total_page, 3);
  EXPECT_TRUE(meta.has_next);
  const auto requests = fake.requests_to("/repos/octo/api/pulls");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(query_names(requests[0]), (std::vector<std::string>{"state", "sort", "direction", "per_page", "page"}));
  EXPECT_EQ(requests[0].header("Accept"), "application/vnd.github.full+json");
  EXPECT_EQ(requests[1].query_param("page"), "3");
  EXPECT_EQ(requests[1].header("Accept"), "application/vnd.github+json");

  fake.fail_next("GET", "/repos/octo/api/pulls/7", 404, "Not Found");
  try {
    (void)get_pull_request(*http, credential, "octo", "api", 7);
    FAIL() << "a missing pull request must fail";
  } catch (const GithubApiError& e) {
    EXPECT_EQ(e.status_code(), 404);
  }
  fake.seed_object("GET", "/repos/octo/api/pulls/8", json::Object{{"id", 88}, {"number", 8}});
  const auto one = get_pull_request(*http, credential, "octo", "api", 8);
  EXPECT_EQ(one.data.at("id"), 88);
  EXPECT_TRUE(fake.requests_to("/repos/octo/api/pulls/8").front().query.empty());
}

TEST_F(RepositoryReads, ListingsSendTheirQueriesAndMakeRecords) {
  json::Array commits;
  for (int i = 0; i < 35; ++i) commits.push_back(json::parse(kCommit));
  fake.seed_list("/repos/octo/api/commits", commits);
  fake.seed_list("/repos/octo/api/collaborators", json::Array{json::parse(R"({"login":"ada","id":1,"role_name":"admin"})")});
  fake.seed_list("/repos/octo/api/releases", json::Array{});
  fake.seed_object("GET", "/repos/octo/api/languages", json::parse(R"({"C++":1200,"CMake":40})"));

  const auto [list, meta] = get_repository_commits(*http, credential, "octo", "api",
                                                   {.sha = "", .author = "ada", .since = "2024-05-01"});
  ASSERT_EQ(list.size(), 30u);
  EXPECT_FALSE(list[0].author) << "a commit linked to no account keeps a null author";
  EXPECT_EQ(meta.total, 35);
  const auto commit_requests = fake.requests_to("/repos/octo/api/commits");
  EXPECT_EQ(query_names(commit_requests[0]), (std::vector<std::string>{"sha", "author", "since", "per_page", "page"}));
  EXPECT_EQ(commit_requests[0].query_param("sha"), "");

  const auto collaborators = record::from_json<requests::GetCollaboratorsRequest>(
      json::parse(R"({"owner":"octo","repo":"api","permission":"admin","per_page":null,"page":-2})"));
  const auto [people, people_meta] = get_repository_collaborators(
      *http, credential, "octo", "api",
      {collaborators.affiliation, collaborators.permission, collaborators.per_page, collaborators.page});
  EXPECT_EQ(people.at(0).role_name, "admin");
  const auto sent = fake.requests_to("/repos/octo/api/collaborators").front();
  EXPECT_EQ(query_names(sent), (std::vector<std::string>{"affiliation", "permission", "per_page", "page"}));
  EXPECT_EQ(sent.query_param("affiliation"), "all");
  EXPECT_EQ(sent.query_param("page"), "1");

  const auto [releases, release_meta] = get_repository_releases(*http, credential, "octo", "api", 250, 2);
  EXPECT_TRUE(releases.empty());
  EXPECT_EQ(release_meta.total, 0);
  EXPECT_EQ(fake.requests_to("/repos/octo/api/releases").front().query_param("per_page"), "100");

  EXPECT_EQ(get_repository_languages(*http, credential, "octo", "api"), json::parse(R"({"C++":1200,"CMake":40})"));
  EXPECT_TRUE(fake.requests_to("/repos/octo/api/languages").front().query.empty());
}

TEST_F(RepositoryReads, StatisticsAnswerNullWhileGithubComputes) {
  fake.seed_statistic("/repos/octo/api/stats/participation", json::parse(R"({"all":[1,2],"owner":[0,1]})"), 1);
  const auto computing = get_weekly_commit_count(*http, credential, "octo", "api");
  EXPECT_EQ(computing.status, 202);
  EXPECT_TRUE(computing.data.is_null());
  const auto ready = get_weekly_commit_count(*http, credential, "octo", "api");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.data, json::parse(R"({"all":[1,2],"owner":[0,1]})"));
  fake.seed_statistic("/repos/octo/api/stats/contributors", json::Array{}, 0);
  fake.seed_statistic("/repos/octo/api/stats/commit_activity", json::Array{1}, 0);
  EXPECT_EQ(get_all_contributor_commit_activity(*http, credential, "octo", "api").data, json::Array{});
  EXPECT_EQ(get_last_year_commit_activity(*http, credential, "octo", "api").data, json::Array{1});

  fake.seed_list("/repos/octo/api/contributors", numbered(97));
  const auto [people, meta] = get_repository_contributors(*http, credential, "octo", "api");
  EXPECT_EQ(meta.total, 97);
  EXPECT_EQ(meta.total_page, 4);
  const auto first = fake.requests_to("/repos/octo/api/contributors").front();
  EXPECT_EQ(query_names(first), (std::vector<std::string>{"per_page", "page"})) << "no anon asked: none sent";
  (void)get_repository_contributors(*http, credential, "octo", "api", "true", 0, -3);
  const auto second = fake.requests_to("/repos/octo/api/contributors").back();
  EXPECT_EQ(second.query_param("anon"), "true");
  EXPECT_EQ(second.query_param("per_page"), "30");
}

TEST_F(RepositoryReads, TextSearchWrapsTheQueryAndAddsTheQualifier) {
  fake.seed_search("/search/issues", numbered(3));
  const auto answer = github_search(*http, credential, "label:docs OR label:infra", SearchType::IS_PR,
                                    {.sort = "comments", .per_page = 101});
  EXPECT_EQ(answer.data.at("total_count"), 3);
  const auto sent = fake.requests_to("/search/issues").back();
  EXPECT_EQ(sent.query_param("q"), "(label:docs OR label:infra) AND is:pr");
  EXPECT_EQ(query_names(sent), (std::vector<std::string>{"q", "sort", "page", "per_page", "advanced_search"}));
  EXPECT_EQ(sent.query_param("per_page"), "100");
  (void)github_search(*http, credential, "", SearchType::IS_ISSUE);
  EXPECT_EQ(fake.requests_to("/search/issues").back().query_param("q"), "() AND is:issue");
}

TEST_F(RepositoryReads, OrganisationMembersAreCachedPerCaller) {
  fake.add_token("gho_bob", "bob");
  json::Array members;
  for (int i = 0; i < 130; ++i) members.push_back(json::Object{{"login", "m" + std::to_string(i)}, {"id", i}});
  fake.seed_list("/orgs/acme/members", members);
  host::MemoryCache cache;

  const auto first = get_organization_members(*http, credential, cache, "acme");
  ASSERT_EQ(first.size(), 130u);
  EXPECT_EQ(first.front(), "m0");
  EXPECT_EQ(fake.requests_to("/orgs/acme/members").size(), 2u);
  EXPECT_EQ(get_organization_members(*http, credential, cache, "acme"), first);
  EXPECT_EQ(fake.requests_to("/orgs/acme/members").size(), 2u) << "the second call is served from the cache";

  const credentials::BearerTokenAuthentication bob{"gho_bob"};
  (void)get_organization_members(*http, bob, cache, "acme");
  EXPECT_EQ(fake.requests_to("/orgs/acme/members").size(), 4u) << "another caller never gets the first one's list";

  fake.seed_list("/orgs/ACME/members", json::Array{});
  fake.fail_next("GET", "/orgs/ACME/members", 404, "Not Found");
  EXPECT_THROW((void)get_organization_members(*http, credential, cache, "ACME"), GithubApiError);
  EXPECT_TRUE(get_organization_members(*http, credential, cache, "ACME").empty());
  EXPECT_TRUE(get_organization_members(*http, credential, cache, "ACME").empty());
  EXPECT_EQ(fake.requests_to("/orgs/ACME/members").size(), 2u) << "a failure is not cached, an empty list is";
}

}  // namespace
}  // namespace vesk::github

namespace vesk::github {
namespace {

// Each operation's main failure: GitHub refuses, and its status reaches the
// caller as it is; nothing stands in for the missing answer.
TEST_F(RepositoryReads, GithubsRefusalReachesTheCallerWithItsStatus) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    int status;
    std::function<void(http::Client&, const credentials::AuthenticationScheme&)> call;
  };
  const Case kCases[]{
      {"pull requests", "GET", "/repos/octo/gone/pulls", 404,
       [](auto& h, auto& c) { (void)get_pull_requests(h, c, "octo", "gone"); }},
      {"commits", "GET", "/repos/octo/gone/commits", 409,
       [](auto& h, auto& c) { (void)get_repository_commits(h, c, "octo", "gone"); }},
      {"collaborators", "GET", "/repos/octo/gone/collaborators", 403,
       [](auto& h, auto& c) { (void)get_repository_collaborators(h, c, "octo", "gone"); }},
      {"releases", "GET", "/repos/octo/gone/releases", 404,
       [](auto& h, auto& c) { (void)get_repository_releases(h, c, "octo", "gone"); }},
      {"languages", "GET", "/repos/octo/gone/languages", 404,
       [](auto& h, auto& c) { (void)get_repository_languages(h, c, "octo", "gone"); }},
      {"statistics", "GET", "/repos/octo/gone/stats/contributors", 404,
       [](auto& h, auto& c) { (void)get_all_contributor_commit_activity(h, c, "octo", "gone"); }},
      {"contributors", "GET", "/repos/octo/gone/contributors", 404,
       [](auto& h, auto& c) { (void)get_repository_contributors(h, c, "octo", "gone"); }},
      {"text search", "GET", "/search/issues", 422,
       [](auto& h, auto& c) { (void)github_search(h, c, "is:open", SearchType::IS_ISSUE); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake.seed_object(c.method, c.path, json::Array{});
    fake.fail_next(c.method, c.path, c.status, "refused");
    try {
      c.call(*http, credential);
      ADD_FAILURE() << "accepted";
    } catch (const GithubApiError& e) {
      EXPECT_EQ(e.status_code(), c.status);
    }
  }
}

}  // namespace
}  // namespace vesk::github
