// The issue and pull-request searches: what a repository's records keep, the
// cache keys, the filters, the body's answer, and whole searches against the
// fake GitHub run in this process, through a Redis worker, and through a
// worker killed in the middle of the chord.

#include "common/callback.hpp"
#include "fakes/fake_github_listings.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/hang_guard.hpp"
#include "github/services/graphql/project_details.hpp"
#include "github/tasks/search_issues_task.hpp"
#include "github/tasks/search_pull_requests_task.hpp"
#include "github/tasks/tasks.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/cache/redis_cache.hpp"
#include "host/config_service.hpp"
#include "host/crypto/random.hpp"
#include "host/errors.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/work_context.hpp"
#include "host/queue/redis_task_queue.hpp"
#include "host/queue/task_registry.hpp"
#include "host/queue/worker.hpp"
#include "github_fixture.hpp"
#include "server/executable_process.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace vesk::github {
namespace {

namespace issues = search_issues_task;
namespace pulls = search_pull_requests_task;
using namespace std::chrono_literals;

json::Object raw_issue(int number, const std::string& created, const std::string& user,
                       std::optional<std::string> assignee = std::nullopt, std::vector<std::string> labels = {}) {
  json::Array label_objects;
  for (const auto& name : labels) label_objects.push_back(json::Object{{"name", name}, {"color", "fff"}});
  json::Array assignees;
  if (assignee) assignees.push_back(json::Object{{"login", *assignee}});
  return json::Object{{"number", number},
                      {"title", "Issue " + std::to_string(number)},
                      {"user", json::Object{{"login", user}, {"id", 1}}},
                      {"body", "text"},
                      {"state", "open"},
                      {"html_url", "https://github.com/o/r/issues/" + std::to_string(number)},
                      {"labels", label_objects},
                      {"milestone", nullptr},
                      {"comments", 2},
                      {"assignee", assignee ? json::Value(json::Object{{"login", *assignee}}) : json::Value(nullptr)},
                      {"assignees", assignees},
                      {"created_at", created},
                      {"updated_at", created},
                      {"node_id", "I_x"}};
}

json::Object raw_pull(int number, const std::string& updated, const std::string& user,
                      std::optional<std::string> merged_at = std::nullopt, std::vector<std::string> labels = {}) {
  json::Object pr = raw_issue(number, updated, user, std::nullopt, std::move(labels));
  pr.erase("comments");
  pr["merged_at"] = merged_at ? json::Value(*merged_at) : json::Value(nullptr);
  return pr;
}

json::Value at(const char* iso) { return datetime_argument(parse_timestamp(iso)); }

// --- records and keys ----------------------------------------------------

TEST(SearchRecords, ReductionKeepsTheSearchedValuesAndRefusesShapesGithubDoesNotSend) {
  json::Object raw = raw_issue(7, "2024-05-01T09:30:00Z", "ada", std::nullopt, {"bug", "ui"});
  raw["user"] = nullptr;
  const auto issue = issues::extract_cacheable_issue_fields(raw, "octo/api");
  EXPECT_EQ(json::dump(issue),
            R"({"repository":"octo/api","number":7,"title":"Issue 7","creator":null,"body":"text","state":"open",)"
            R"("url":"https://github.com/o/r/issues/7","labels":["bug","ui"],"milestone":null,"comments":2,)"
            R"("assignee":null,"assignees":[],"created_at":"2024-05-01T09:30:00Z","updated_at":"2024-05-01T09:30:00Z"})");

  json::Object bare{{"number", 3}};
  const auto pr = pulls::extract_cacheable_pr_fields(bare, "octo/api");
  EXPECT_EQ(pr.size(), 15u);
  EXPECT_EQ(pr.at("draft"), false);
  EXPECT_EQ(pr.at("labels"), json::Array{});
  EXPECT_TRUE(pr.at("merged_at").is_null());

  for (const char* broken : {R"({"labels":null})", R"({"assignees":["ada"]})", R"({"user":"ada"})"}) {
    SCOPED_TRACE(broken);
    EXPECT_THROW((void)issues::extract_cacheable_issue_fields(json::parse(broken).as_object(), "o/r"),
                 std::invalid_argument);
  }
}

TEST(SearchRecords, OutputRecordsFollowTheRequestedOrder) {
  const json::Object minimal{{"repository", "o/r"}, {"number", 7}, {"title", "T"}, {"draft", true}};
  GQLProjectDetails details;
  const issues::ProjectDetailsMap map{{"7", details}};
  const std::vector<std::string> fields{"title", "number", "title", "nope", "labels", "project_details"};
  EXPECT_EQ(json::dump(issues::extract_issue_data(minimal, map, fields)),
            R"({"title":"T","number":7,"nope":null,"labels":[],"project_details":{"project_items":[],"projects":[]}})");
  // Pull requests leave unknown names out and read a missing draft as false.
  EXPECT_EQ(json::dump(pulls::extract_pr_data(minimal, {}, {"nope", "draft", "number", "project_details"})),
            R"({"draft":true,"number":7,"project_details":null})");
  EXPECT_EQ(json::dump(pulls::extract_pr_data(json::Object{}, {}, {"draft", "assignees"})),
            R"({"draft":false,"assignees":[]})");
}

TEST(SearchRecords, ListKeysDependOnlyOnWhatShapesTheListing) {
  const std::string digest = token_digest("gho_ada");
  const json::Object base{{"since", at("2024-05-01T00:00:00Z")}, {"state", "open"}, {"sort", "updated"},
                          {"direction", "desc"}};
  const auto issue_key = [&](json::Object p, const std::string& d = "") {
    return issues::create_search_issue_key(d.empty() ? digest : d, "octo/api", p);
  };
  json::Object with_until = base;
  with_until["until"] = at("2024-05-31T00:00:00Z");
  json::Object other_order = base;
  other_order["sort"] = "comments";
  other_order["direction"] = "asc";
  EXPECT_EQ(issue_key(base), issue_key(with_until));
  EXPECT_EQ(issue_key(base), issue_key(other_order));
  json::Object other_state = base;
  other_state["state"] = "closed";
  json::Object reordered{{"state", "open"}, {"since", at("2024-05-01T00:00:00Z")}, {"sort", "updated"},
                         {"direction", "desc"}};
  json::Object later = base;
  later["since"] = at("2024-05-02T00:00:00Z");
  EXPECT_NE(issue_key(base), issue_key(other_state));
  EXPECT_NE(issue_key(base), issue_key(reordered));
  EXPECT_NE(issue_key(base), issue_key(later));
  EXPECT_NE(issue_key(base), issue_key(base, token_digest("gho_bob")));

  const auto pr_key = [&](const char* parameters) {
    return pulls::create_search_pull_request_key(digest, "octo/api", json::parse(parameters).as_object());
  };
  EXPECT_EQ(pr_key(R"({"merged":false,"state":"all"})"), pr_key(R"({"merged":true,"state":"all","author":"x"})"));
  EXPECT_NE(pr_key(R"({"merged":false,"state":"all"})"), pr_key(R"({"state":"all"})"));
  EXPECT_EQ(pr_key(R"({"state":null,"since":"2024-01-01"})"), pr_key(R"({})"));
}

// --- filters -------------------------------------------------------------

std::vector<std::int64_t> numbers(const std::vector<json::Object>& records) {
  std::vector<std::int64_t> out;
  for (const auto& r : records) out.push_back(r.at("number").as_int64());
  return out;
}

TEST(SearchFilters, AnIssueUpperBoundGivenAsADayIncludesThatDayAndEndsTheScanAfterIt) {
  json::Array records;
  const char* created[] = {"2024-05-01T00:00:00Z", "bad", "2024-05-31T23:59:59Z", "2024-06-01T00:00:00Z",
                           "2024-05-15T00:00:00Z"};
  for (int i = 0; i < 5; ++i) {
    records.push_back(json::Object{{"number", i + 1}, {"created_at", created[i]}});
  }
  const auto kept = issues::filter_issue(records, "o/r", {"number"}, {}, parse_timestamp("2024-05-01T00:00:00Z"),
                                         parse_timestamp("2024-05-31"));
  // The unreadable date stays; the record after the first one past the bound
  // is never looked at, though it lies within the bounds.
  EXPECT_EQ(numbers(kept), (std::vector<std::int64_t>{1, 2, 3}));
  const auto later_since =
      issues::filter_issue(records, "o/r", {"number"}, {}, parse_timestamp("2024-05-01T00:00:01Z"), std::nullopt);
  EXPECT_EQ(numbers(later_since), (std::vector<std::int64_t>{2, 3, 4, 5}));
  // A zoned upper bound is moved to the end of its own day, not converted.
  const auto [since, until] = issues::prepare_date_filters(std::nullopt, parse_timestamp("2024-05-31T08:00:00+02:00"));
  EXPECT_EQ(to_iso(*until), "2024-05-31T23:59:59+02:00");
}

TEST(SearchFilters, PullRequestValidatorsMatchCaseInsensitivelyAndKeepBoundsInclusive) {
  const json::Object pr{{"author", "octocat"},       {"labels", json::Array{"urgent", "Docs"}},
                        {"draft", false},             {"merged_at", "2024-03-05T10:00:00Z"},
                        {"created_at", "2024-03-31T23:59:59Z"}, {"updated_at", "2024-03-31T23:59:59Z"}};
  struct Case {
    const char* filters;
    bool passes;
  };
  const Case kCases[]{
      {R"({})", true},
      {R"({"author":"Octocat"})", true},
      {R"({"author":"other"})", false},
      {R"({"labels":["URGENT","x"]})", true},
      {R"({"labels":["docs"]})", true},
      {R"({"labels":[]})", false},
      {R"({"draft":false})", true},
      {R"({"draft":true})", false},
      {R"({"merged":true})", true},
      {R"({"merged":false})", false},
      {R"({"since":"2024-03-01","until":"2024-03-31"})", true},
      {R"({"until":"2024-03-30"})", false},
      // With the merged filter the merge time is tested, not the creation time.
      {R"({"merged":true,"since":"2024-03-01","until":"2024-03-05"})", true},
      {R"({"since":"03/01/2024"})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.filters);
    EXPECT_EQ(pulls::is_pr_valid(pr, json::parse(c.filters).as_object()), c.passes);
  }
}

TEST(SearchFilters, AMergedPullRequestSearchNeedsASinceDayAndStopsAtTheFirstOlderUpdate) {
  json::Array records;
  const char* updated[] = {"2024-03-10T00:00:00Z", "2024-03-01T00:00:00Z", "2024-02-28T23:59:59Z",
                           "2024-03-09T00:00:00Z"};
  for (int i = 0; i < 4; ++i) {
    records.push_back(json::Object{{"number", i + 1}, {"updated_at", updated[i]}, {"merged_at", updated[i]}});
  }
  const auto kept =
      pulls::filter_pull_request(records, {"number"}, {}, json::parse(R"({"merged":true,"since":"2024-03-01"})").as_object());
  EXPECT_EQ(numbers(kept), (std::vector<std::int64_t>{1, 2}));
  EXPECT_THROW((void)pulls::filter_pull_request(json::Array{}, {"number"}, {}, json::parse(R"({"merged":false})").as_object()),
               host::BadRequestException);
}

// --- body ----------------------------------------------------------------

json::Array repo_result(const std::string& repo, json::Array records, json::Value error = nullptr) {
  return json::Array{json::Value(repo), std::move(records), json::Object{}, std::move(error)};
}

TEST(SearchBody, IssuesAreSortedStablyAcrossRepositoriesAndSummariesCountEveryMatch) {
  json::Array first;
  json::Array third;
  for (int i = 0; i < 6; ++i) {
    first.push_back(issues::extract_cacheable_issue_fields(
        raw_issue(i + 1, "2024-05-0" + std::to_string(i + 1) + "T00:00:00Z", i % 2 ? "bob" : "ada", "eve"), "o/a"));
    third.push_back(issues::extract_cacheable_issue_fields(
        raw_issue(i + 101, "2024-05-0" + std::to_string(i + 1) + "T00:00:00Z", "ada"), "o/c"));
  }
  const json::Array results{repo_result("o/a", first), repo_result("o/b", {}, "GitHub answered 404"),
                            repo_result("o/c", third)};
  const json::Array fields{"repository", "number", "creator", "assignee", "updated_at"};
  const auto answer =
      issues::process_repo_issues(results, fields, json::Object{{"sort", "updated"}, {"direction", "desc"}}, true);
  const auto& data = answer.at("data").as_array();
  ASSERT_EQ(data.size(), 5u);
  // Equal update times keep repository order also when sorting descending.
  EXPECT_EQ(data[0].at("number"), 6);
  EXPECT_EQ(data[1].at("number"), 106);
  EXPECT_EQ(data[2].at("number"), 5);
  const auto& meta = answer.at("meta").as_object();
  EXPECT_EQ(meta.at("total"), 12);
  EXPECT_EQ(meta.at("repositories"), (json::Array{"o/a", "o/b", "o/c"}));
  EXPECT_EQ(meta.at("errors"), json::Array{"GitHub answered 404"});
  EXPECT_EQ(json::dump(meta.at("creator_summary")),
            R"({"ada":{"total_items":9,"repositories":["o/a","o/c"]},"bob":{"total_items":3,"repositories":["o/a"]}})");
  EXPECT_EQ(json::dump(meta.at("assignee_summary")), R"({"eve":{"total_items":6,"repositories":["o/a"]}})");

  const auto empty = issues::process_repo_issues({}, json::Array{"creator"}, {}, nullptr);
  EXPECT_EQ(json::dump(empty),
            R"({"data":[],"meta":{"repositories":[],"total":0,"creator_summary":{},"assignee_summary":null,"errors":[]}})");
  // Pull requests keep repository and fetch order; an empty search never
  // reaches the merged check.
  const auto no_prs = pulls::process_repo_pull_requests({}, json::Array{"author"}, json::Object{{"merged", true}}, nullptr);
  EXPECT_EQ(json::dump(no_prs.at("meta")),
            R"({"repositories":[],"total":0,"author_summary":{},"assignee_summary":null,"errors":[]})");
}

TEST(SearchBody, IssuesAreSortedByTheRequestedTimeAlsoWhenTheAnswerLeavesThatTimeOut) {
  // Created 1..6 in order; updated in another order.
  const char* const kUpdated[] = {"2024-06-03", "2024-06-06", "2024-06-01", "2024-06-05", "2024-06-02", "2024-06-04"};
  json::Array records;
  for (int i = 0; i < 6; ++i) {
    json::Object raw = raw_issue(i + 1, "2024-05-0" + std::to_string(i + 1) + "T00:00:00Z", "ada");
    raw["updated_at"] = std::string(kUpdated[i]) + "T00:00:00Z";
    records.push_back(issues::extract_cacheable_issue_fields(raw, "o/a"));
  }
  struct Case {
    const char* name;
    const char* sort;
    const char* direction;
    json::Array fields;
    bool summarize;
    std::vector<int> numbers;
  };
  const Case kCases[]{
      {"updated, newest first", "updated", "desc", {"number"}, false, {2, 4, 6, 1, 5, 3}},
      {"updated, oldest first", "updated", "asc", {"number", "title"}, false, {3, 5, 1, 6, 4, 2}},
      {"created, newest first", "created", "desc", {"number"}, false, {6, 5, 4, 3, 2, 1}},
      {"a summary keeps the first five of the sorted records", "updated", "desc", {"number", "creator"}, true,
       {2, 4, 6, 1, 5}},
      {"the sort's time among the fields", "updated", "desc", {"updated_at", "number"}, false, {2, 4, 6, 1, 5, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto answer = issues::process_repo_issues(json::Array{repo_result("o/a", records)}, c.fields,
                                                    json::Object{{"sort", c.sort}, {"direction", c.direction}},
                                                    c.summarize);
    std::vector<int> numbers;
    for (const auto& record : answer.at("data").as_array()) {
      numbers.push_back(static_cast<int>(record.at("number").as_int64()));
      // Only the requested fields, in the requested order.
      std::vector<std::string> names;
      for (const auto& member : record.as_object()) names.emplace_back(member.key());
      std::vector<std::string> wanted;
      for (const auto& field : c.fields) wanted.emplace_back(field.as_string());
      EXPECT_EQ(names, wanted);
    }
    EXPECT_EQ(numbers, c.numbers);
    EXPECT_EQ(answer.at("meta").at("total"), 6);
  }
}

// --- whole searches ------------------------------------------------------

// A fake GitHub with three repositories of issues and pull requests (one of
// them missing), a callback receiver and the services a search needs.
class SearchTest : public GithubTest {
 protected:
  SearchTest()
      : listings(fake),
        token("gho_" + host::crypto::random_token(12)),
        executor(std::make_shared<host::runtime::Executor>(4)),
        webhooks(std::make_shared<common::callback::WebhookSender>(*http, *executor,
                                                                   common::callback::WebhookOptions{.allow_private = true})),
        deps{http, executor, webhooks} {
    fake.add_token(token, "ada");
    json::Array api;
    json::Array web;
    for (int i = 0; i < 130; ++i) {
      api.push_back(raw_issue(i + 1, "2024-04-" + std::string(i % 30 < 9 ? "0" : "") + std::to_string(i % 30 + 1) + "T10:00:00Z",
                              i % 3 ? "ada" : "bob", "eve"));
    }
    // A pull request in the issue listing, as GitHub lists them.
    json::Object pr_item = raw_issue(500, "2024-04-02T00:00:00Z", "ada");
    pr_item["pull_request"] = json::Object{{"url", "x"}};
    web.push_back(pr_item);
    web.push_back(raw_issue(501, "2024-04-03T00:00:00Z", "bob"));
    listings.seed_issues("octo/api", api);
    listings.seed_issues("octo/web", web);
    listings.seed_pulls("octo/api", json::Array{raw_pull(9, "2024-04-03T00:00:00Z", "ada", "2024-04-03T00:00:00Z"),
                                                raw_pull(8, "2024-04-02T00:00:00Z", "bob")});
    listings.seed_pulls("octo/web", json::Array{raw_pull(3, "2024-04-01T00:00:00Z", "Ada", std::nullopt, {"Docs"})});
    callbacks.on("POST", "/hook", fakes::Reply::json(json::Object{}));
  }

  SearchRequest issue_request() const {
    SearchRequest r;
    r.token = token;
    r.repositories = {"octo/api", "octo/gone", "octo/web"};
    r.parameters = json::Object{{"since", at("2024-04-01T00:00:00Z")}, {"until", at("2024-04-20T00:00:00Z")},
                                {"state", "open"},                     {"sort", "created"},
                                {"direction", "desc"}};
    r.fields = json::Array{"repository", "number", "creator", "assignee", "created_at"};
    r.summarize = false;
    r.callback_urls = json::Array{callbacks.base_url() + "/hook"};
    return r;
  }

  SearchRequest pull_request() const {
    SearchRequest r;
    r.token = token;
    r.repositories = {"octo/api", "octo/web"};
    r.parameters = json::Object{{"author", "ADA"}, {"state", "all"}, {"sort", "created"}, {"direction", "desc"}};
    r.fields = json::Array{"number", "author", "labels"};
    return r;
  }

  fakes::FakeGithubListings listings;
  fakes::FakeServer callbacks;
  std::string token;
  std::shared_ptr<host::runtime::Executor> executor;
  std::shared_ptr<common::callback::WebhookSender> webhooks;
  GithubTaskDeps deps;
  // The searches run inline for a request, as a route runs them: the test is
  // the edge that opens its context.
  const host::runtime::ContextScope request_context{host::runtime::WorkContext{std::make_shared<host::runtime::Requester>()}};
};

TEST_F(SearchTest, AnInlineSearchListsEachRepositoryOnceAndAnswersTheNextFromTheCache) {
  host::MemoryCache cache;
  const auto kind = issues::search_kind();
  const auto answer = run_search(kind, deps, cache, nullptr, issue_request());
  const auto& meta = answer.at("meta").as_object();
  EXPECT_EQ(meta.at("repositories"), (json::Array{"octo/api", "octo/gone", "octo/web"}));
  ASSERT_EQ(meta.at("errors").as_array().size(), 1u);
  EXPECT_NE(std::string(meta.at("errors").as_array()[0].as_string()).find("404"), std::string::npos);
  const auto& data = answer.at("data").as_array();
  // 130 issues spread over April's days 1..30, of which 90 fall on days
  // 1..20, plus the web repository's one issue; its pull request is no issue.
  EXPECT_EQ(meta.at("total"), 90 + 1);
  EXPECT_EQ(data.size(), 91u);
  EXPECT_EQ(data.front().at("created_at"), "2024-04-20T10:00:00Z");
  for (const auto& issue : data) EXPECT_NE(issue.at("number"), 500);
  EXPECT_EQ(json::dump(meta.at("assignee_summary")), R"({"eve":{"total_items":90,"repositories":["octo/api"]}})");
  ASSERT_TRUE(callbacks.wait_for_requests(1));
  EXPECT_EQ(callbacks.requests()[0].json(), answer);

  EXPECT_EQ(listings.requests_for("octo/api"), 2u);  // 130 issues: two pages of 100
  const auto again = run_search(kind, deps, cache, nullptr, issue_request());
  EXPECT_EQ(again, answer);
  EXPECT_EQ(listings.requests_for("octo/api"), 2u);
  // A failed repository is not cached as an empty success.
  EXPECT_EQ(listings.requests_for("octo/gone"), 2u);
}

TEST_F(SearchTest, APullRequestSearchFiltersInRepositoryOrder) {
  host::MemoryCache cache;
  const auto answer = run_search(pulls::search_kind(), deps, cache, nullptr, pull_request());
  EXPECT_EQ(json::dump(answer.at("data")),
            R"([{"number":9,"author":"ada","labels":[]},{"number":3,"author":"Ada","labels":["Docs"]}])");
  EXPECT_EQ(json::dump(answer.at("meta").at("author_summary")),
            R"({"ada":{"total_items":1,"repositories":[]},"Ada":{"total_items":1,"repositories":[]}})");
  const auto sent = fake.server().requests();
  const auto listing = std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.path == "/repos/octo/api/pulls"; });
  ASSERT_NE(listing, sent.end());
  EXPECT_EQ(listing->query_param("state"), "all");
  EXPECT_EQ(listing->query_param("sort"), "created");
  EXPECT_EQ(listing->query_param("direction"), "desc");
}

TEST_F(SearchTest, ProjectDetailsComeFromOneSweepPerRepositoryAndAFailedSweepOnlyCostsTheDetails) {
  std::atomic<int> sweeps{0};
  fake.on_graphql([&](const std::string& query, const json::Object& variables, const fakes::RecordedRequest&) -> json::Value {
    ++sweeps;
    EXPECT_NE(query.find("query PullRequestProjectDetails"), std::string::npos);
    if (variables.at("repo") == "web") return json::Object{{"errors", json::Array{json::Object{{"message", "no access"}}}}};
    const json::Value project = json::Object{{"id", "P1"}, {"number", 4}, {"title", "Roadmap"}, {"url", "u"}};
    const json::Array nodes{json::Object{{"number", 9}, {"projectItems", json::Object{{"nodes", json::Array{}}}},
                                         {"projectsV2", json::Object{{"nodes", json::Array{project}}}}},
                            json::Object{{"number", 8}}};
    return json::Object{{"data", json::Object{{"repository", json::Object{{"pullRequests", json::Object{
        {"nodes", nodes}, {"pageInfo", json::Object{{"hasNextPage", false}, {"endCursor", nullptr}}}}}}}}}};
  });
  host::MemoryCache cache;
  auto request = pull_request();
  request.fields = json::Array{"number", "project_details"};
  request.query_project_details = true;
  const auto answer = run_search(pulls::search_kind(), deps, cache, nullptr, request);
  EXPECT_EQ(json::dump(answer.at("data")),
            R"([{"number":9,"project_details":{"project_items":[],"projects":[{"id":"P1","number":4,"title":"Roadmap","url":"u"}]}},)"
            R"({"number":3,"project_details":null}])");
  ASSERT_EQ(answer.at("meta").at("errors").as_array().size(), 1u);
  EXPECT_EQ(sweeps, 2);
  // The details of octo/api are cached with its list; octo/web's failed sweep is not.
  EXPECT_EQ(run_search(pulls::search_kind(), deps, cache, nullptr, request), answer);
  EXPECT_EQ(sweeps, 3);
}

// A Redis broker and cache, or a skip when the tests run without Redis.
class RedisSearchTest : public SearchTest {
 protected:
  void SetUp() override {
    const char* url = std::getenv("VESK_TEST_REDIS_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
    redis_url = url;
    settings.broker_url = redis_url;
    settings.key_prefix = "vesk-test:github:" + host::crypto::random_token(8);
    settings.visibility_timeout = 2s;
    cache = std::make_shared<host::RedisCache>(redis_url);
    registry = std::make_shared<host::queue::TaskRegistry>();
    register_github_tasks(*registry, deps);
    queue = std::make_unique<host::queue::RedisTaskQueue>(settings, registry, cache, config);
  }

  // A worker of this process until the returned guard goes.
  auto start_worker() {
    auto worker = std::make_shared<host::queue::Worker>(settings, registry, cache, config);
    auto thread = std::make_shared<std::thread>([worker] { worker->run(); });
    return std::shared_ptr<void>(nullptr, [worker, thread](void*) {
      worker->request_stop();
      thread->join();
    });
  }

  std::string redis_url;
  host::ConfigService config{{}, false};
  host::queue::QueueSettings settings;
  std::shared_ptr<host::RedisCache> cache;
  std::shared_ptr<host::queue::TaskRegistry> registry;
  std::unique_ptr<host::queue::RedisTaskQueue> queue;
};

TEST_F(RedisSearchTest, AWorkerGivesTheInlineAnswerPostsItAndForgetsTheCredential) {
  host::MemoryCache inline_cache;
  const auto expected_issues = run_search(issues::search_kind(), deps, inline_cache, nullptr, issue_request());
  const auto expected_pulls = run_search(pulls::search_kind(), deps, inline_cache, nullptr, pull_request());
  callbacks.clear_requests();

  const auto worker = start_worker();
  EXPECT_EQ(run_search(issues::search_kind(), deps, *cache, queue.get(), issue_request()), expected_issues);
  EXPECT_EQ(run_search(pulls::search_kind(), deps, *cache, queue.get(), pull_request()), expected_pulls);
  ASSERT_TRUE(callbacks.wait_for_requests(1));
  EXPECT_EQ(callbacks.requests()[0].json(), expected_issues);
  // The launch credentials were deleted by the bodies; the lists stay cached.
  const std::string digest = token_digest(token);
  EXPECT_FALSE(cache->get(issues::create_search_issue_key(digest, "octo/gone", issue_request().parameters)));
  EXPECT_TRUE(cache->get(issues::create_search_issue_key(digest, "octo/api", issue_request().parameters)));
}

TEST_F(RedisSearchTest, AWorkerKilledInTheMiddleOfTheChordLosesNothing) {
  host::MemoryCache inline_cache;
  auto request = issue_request();
  request.callback_urls = nullptr;
  const auto expected = run_search(issues::search_kind(), deps, inline_cache, nullptr, request);
  listings.hold("octo/web");
  // A fresh caller, so that nothing the inline run cached is used.
  const std::string second = "gho_" + host::crypto::random_token(12);
  fake.add_token(second, "ada");
  request.token = second;

  const auto data_dir = std::filesystem::temp_directory_path() / ("vesk-gh-worker-" + host::crypto::random_token(6));
  std::filesystem::create_directories(data_dir);
  auto doomed = std::make_unique<server::testing::Process>(
      VESK_GITHUB_TASK_WORKER, std::vector<std::string>{}, data_dir,
      std::vector<std::string>{"VESK_TASK_BROKER_URL=" + redis_url, "VESK_REDIS_URL=" + redis_url,
                               "VESK_TEST_KEY_PREFIX=" + settings.key_prefix, "VESK_UPSTREAM_REMAP=" + fake.remap(),
                               "VESK_WORKER_CONCURRENCY=4"},
      data_dir / "worker.log");
  std::thread launcher;
  json::Object answer;
  launcher = std::thread([&] {
    // The launching request's context, opened on the thread that serves it.
    const host::runtime::ContextScope launching{host::runtime::WorkContext{std::make_shared<host::runtime::Requester>()}};
    answer = run_search(issues::search_kind(), deps, *cache, queue.get(), request);
  });
  // The doomed worker is inside octo/web's listing: kill it there. The bound
  // only keeps a broken build from hanging the suite.
  ASSERT_TRUE(listings.wait_for_requests_for("octo/web", 2, vesk::testing::kHangGuard)) << "the worker never reached the held listing";
  ASSERT_EQ(listings.requests_for("octo/web"), 2u);
  ::kill(doomed->pid(), SIGKILL);
  doomed.reset();
  fake.server().release();

  const auto rescuer = start_worker();
  launcher.join();
  EXPECT_EQ(answer, expected);
  std::filesystem::remove_all(data_dir);
}

}  // namespace
}  // namespace vesk::github
