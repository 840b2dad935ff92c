#include "github/helpers/issue_search.hpp"
#include "fakes/hang_guard.hpp"
#include "github/helpers/worker_availability.hpp"
#include "github_fixture.hpp"
#include "recording_queue.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/errors.hpp"
#include "host/runtime/executor.hpp"
#include "record/typed_record.hpp"

namespace vesk::github {
namespace {

json::Value issue(int number, const char* created) {
  return json::Object{{"number", number},      {"title", "Issue " + std::to_string(number)},
                      {"user", json::Object{{"login", "ada"}}}, {"body", "b"},
                      {"state", "open"},       {"html_url", "https://github.com/octo/api/issues/" + std::to_string(number)},
                      {"labels", json::Array{}}, {"milestone", nullptr},
                      {"comments", 0},         {"assignee", nullptr},
                      {"assignees", json::Array{}}, {"created_at", created},
                      {"updated_at", created}};
}

requests::SearchIssuesRequest issue_search_body(const char* json_text) {
  return record::from_json<requests::SearchIssuesRequest>(json::parse(json_text));
}

class IssueSearch : public GithubTest {
 protected:
  IssueSearch() {
    fake.seed_list("/repos/octo/api/issues", json::Array{issue(1, "2024-01-05T10:00:00Z"), issue(2, "2024-02-05T10:00:00Z")});
    services.deps.http = http;
    services.cache = cache;
  }

  std::shared_ptr<host::MemoryCache> cache = std::make_shared<host::MemoryCache>();
  SearchServices services;
};

TEST_F(IssueSearch, RequestValuesBecomeTheParameterMapAndFieldList) {
  struct Case {
    const char* name;
    const char* body;
    const char* parameters;
  };
  const Case kCases[]{
      {"defaults only", "{}", R"({"state":"all","sort":"updated","direction":"desc"})"},
      {"an empty label list stays", R"({"labels":[],"state":null})", R"({"sort":"updated","direction":"desc","labels":[]})"},
      {"order of keys and dates as date-times",
       R"({"milestone":3,"until":"2024-02-01","creator":"ada","since":"2024-01-01","state":"open","sort":"created"})",
       R"({"since":{"__datetime__":"2024-01-01T00:00:00"},"until":{"__datetime__":"2024-02-01T00:00:00"},
           "state":"open","creator":"ada","sort":"created","direction":"desc","milestone":3})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Value(search_issues_parameters(issue_search_body(c.body))), json::parse(c.parameters));
  }

  EXPECT_EQ(resolve_search_issues_fields(std::nullopt).size(), 15u);
  EXPECT_EQ(resolve_search_issues_fields(std::vector<IssueFields>{}).size(), 15u);
  EXPECT_EQ(resolve_search_issues_fields(std::vector<IssueFields>{IssueFields::TITLE}),
            (std::vector<IssueFields>{IssueFields::TITLE, IssueFields::URL}));
  EXPECT_EQ(resolve_search_issues_fields(std::vector<IssueFields>{IssueFields::URL, IssueFields::TITLE}),
            (std::vector<IssueFields>{IssueFields::URL, IssueFields::TITLE}));

  EXPECT_EQ(resolve_search_repositories(*http, credential, std::vector<std::string>{"api", "octo/tools"}),
            (std::vector<std::string>{"TELMO-ADMIN/api", "octo/tools"}));
  EXPECT_THROW((void)resolve_search_repositories(*http, credential, std::vector<std::string>{}), host::BadRequestException);
}

TEST_F(IssueSearch, WithoutWorkersTheSearchRunsHereAndIsThenServedFromTheCache) {
  const auto request = issue_search_body(R"({"repositories":["octo/api"],"fields":["number","title"],"waiting":false})");
  const auto answer = search_issues(services, credential, request);
  ASSERT_TRUE(answer) << "no worker: answered whatever waiting says";
  EXPECT_EQ(answer->at("data").as_array().size(), 2u);
  EXPECT_EQ(answer->at("meta").at("total"), 2);
  const auto fetched = fake.requests_to("/repos/octo/api/issues").size();
  EXPECT_GT(fetched, 0u);

  const auto again = search_issues(services, credential, issue_search_body(R"({"repositories":["octo/api"],"fields":["title"],
                                                                 "direction":"asc","until":"2024-01-31"})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(fake.requests_to("/repos/octo/api/issues").size(), fetched) << "order and end date reuse the cached lists";
  EXPECT_EQ(again->at("data").as_array().size(), 1u) << "a bare end date takes in its whole day, no later";

  fake.add_token("gho_bob", "bob");
  (void)search_issues(services, credentials::BearerTokenAuthentication{"gho_bob"}, request);
  EXPECT_GT(fake.requests_to("/repos/octo/api/issues").size(), fetched) << "another caller's search is its own";

  EXPECT_THROW((void)search_issues(services, credential, issue_search_body(R"({"repositories":[]})")), host::BadRequestException);
}

TEST_F(IssueSearch, WithWorkersTheCallerWaitsOnlyWhenAsked) {
  auto queue = std::make_shared<RecordingQueue>();
  queue->answer = json::parse(R"({"data":[{"number":7}],"meta":{"total":1}})");
  services.workers = std::make_shared<WorkerAvailability>(queue);
  services.deps.executor = std::make_shared<host::runtime::Executor>(2);

  const auto waited =
      search_issues(services, credential, issue_search_body(R"({"repositories":["api","octo/api"],"fields":["title"],"waiting":true})"));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->at("meta").at("total"), 1);
  ASSERT_EQ(queue->chords.size(), 1u);
  ASSERT_EQ(queue->chords[0].header.size(), 2u);
  EXPECT_EQ(queue->chords[0].header[0].kwargs.at("repository"), "TELMO-ADMIN/api");
  EXPECT_TRUE(fake.requests_to("/repos/octo/api/issues").empty()) << "the workers fetch, not this process";

  queue->started = std::promise<void>();
  auto started = queue->started.get_future();
  const auto left = search_issues(services, credential,
                                  issue_search_body(R"({"repositories":["octo/api"],"waiting":true,"callback_urls":["https://example.com/hook"]})"));
  EXPECT_FALSE(left) << "callback URLs: the caller does not wait";
  EXPECT_EQ(started.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  services.deps.executor.reset();  // joins the background start
  ASSERT_EQ(queue->chords.size(), 2u);
  EXPECT_EQ(queue->chords[1].body.kwargs.at("callback_urls"), json::Array{"https://example.com/hook"});
}

TEST_F(IssueSearch, WithWorkersTheLauncherPingsOnceAndACallerWhoDoesNotWaitOnlyStartsTheChord) {
  // The chord never finishes: a launcher that waited for it would fail at
  // the queue's result deadline instead of answering.
  auto queue = std::make_shared<RecordingQueue>();
  services.workers = std::make_shared<WorkerAvailability>(queue);
  // No executor: nothing may be left running once the launcher returns.
  services.deps.executor = nullptr;

  std::optional<json::Object> left;
  ASSERT_NO_THROW(left = search_issues(services, credential, issue_search_body(R"({"repositories":["octo/api"],"waiting":false})")));
  EXPECT_FALSE(left);
  ASSERT_EQ(queue->chords.size(), 1u) << "the chord is started before the launcher returns";
  EXPECT_EQ(queue->chords[0].header[0].kwargs.at("repository"), "octo/api");

  queue->answer = json::parse(R"({"data":[],"meta":{"total":0}})");
  const auto waited = search_issues(services, credential, issue_search_body(R"({"repositories":["octo/web"],"waiting":true})"));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->at("meta").at("total"), 0);
  EXPECT_EQ(queue->chords.size(), 2u);
  EXPECT_EQ(queue->pings.load(), 1) << "the remembered answer serves both searches; none pings again";
  EXPECT_TRUE(fake.requests_to("/repos/octo/api/issues").empty());
}

}  // namespace
}  // namespace vesk::github
