#include "fakes/fake_github_listings.hpp"
#include "github/helpers/pull_request_search.hpp"
#include "github/helpers/worker_availability.hpp"
#include "github_fixture.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/errors.hpp"
#include "recording_queue.hpp"
#include "record/typed_record.hpp"

namespace vesk::github {
namespace {

json::Value pull(int number, const char* created, const char* user, json::Value merged_at = nullptr) {
  return json::Object{{"number", number},
                      {"title", "PR " + std::to_string(number)},
                      {"user", json::Object{{"login", user}, {"id", 1}}},
                      {"body", "text"},
                      {"state", "open"},
                      {"draft", false},
                      {"html_url", "https://github.com/octo/api/pull/" + std::to_string(number)},
                      {"labels", json::Array{}},
                      {"milestone", nullptr},
                      {"assignee", nullptr},
                      {"assignees", json::Array{}},
                      {"created_at", created},
                      {"updated_at", created},
                      {"merged_at", std::move(merged_at)},
                      {"node_id", "PR_x"}};
}

requests::SearchPullRequestsRequest pr_search_body(const char* text) {
  return record::from_json<requests::SearchPullRequestsRequest>(json::parse(text));
}

class PullRequestSearch : public GithubTest {
 protected:
  PullRequestSearch() {
    listings.seed_pulls("octo/api", json::Array{pull(9, "2024-04-03T00:00:00Z", "ada"), pull(8, "2024-04-02T00:00:00Z", "bob")});
    services.deps.http = http;
    services.cache = std::make_shared<host::MemoryCache>();
  }

  fakes::FakeGithubListings listings{fake};
  SearchServices services;
};

TEST_F(PullRequestSearch, RequestValuesBecomeTheParameterMapAndFieldList) {
  struct Case {
    const char* name;
    const char* body;
    const char* parameters;
  };
  const Case kCases[]{
      {"record defaults", "{}", R"({"state":"all","sort":"created","direction":"asc"})"},
      {"nulls leave the entries out, direction falls back to desc", R"({"state":null,"sort":null,"direction":null})",
       R"({"direction":"desc"})"},
      {"merged asks for the update order; dates stay text",
       R"({"merged":true,"sort":"created","since":"2024-5-1","labels":[],"draft":false,"author":"ada"})",
       R"({"merged":true,"draft":false,"author":"ada","labels":[],"since":"2024-5-1","state":"all","sort":"updated",
           "direction":"asc"})"},
      {"merged false keeps the sort and stays", R"({"merged":false,"sort":"popularity"})",
       R"({"merged":false,"state":"all","sort":"popularity","direction":"asc"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Value(search_pull_requests_parameters(pr_search_body(c.body))), json::parse(c.parameters));
  }
  using F = PullRequestFields;
  EXPECT_EQ(resolve_search_pull_request_fields(std::nullopt), (std::vector<F>{F::NUMBER, F::TITLE, F::URL}));
  EXPECT_EQ(resolve_search_pull_request_fields(std::vector<F>{}), (std::vector<F>{F::NUMBER, F::TITLE, F::URL}));
  EXPECT_EQ(resolve_search_pull_request_fields(std::vector<F>{F::PROJECT_DETAILS}),
            (std::vector<F>{F::PROJECT_DETAILS, F::URL}));
  EXPECT_EQ(resolve_search_pull_request_fields(std::vector<F>{F::URL, F::AUTHOR}), (std::vector<F>{F::URL, F::AUTHOR}));
}

TEST_F(PullRequestSearch, SearchesInProcessThenFromTheCacheAndOnTheWorkersWhenWaited) {
  const auto answer = search_pull_requests(services, credential, pr_search_body(R"({"repositories":["octo/api"],"waiting":false})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->at("meta").at("total"), 2);
  EXPECT_EQ(answer->at("data").at(0).as_object().size(), 3u) << "number, title and url by default";
  const auto listed = listings.requests_for("octo/api");
  (void)search_pull_requests(services, credential, pr_search_body(R"({"repositories":["octo/api"],"author":"bob"})"));
  EXPECT_EQ(listings.requests_for("octo/api"), listed) << "other filters reuse the cached list";

  auto queue = std::make_shared<RecordingQueue>();
  queue->answer = json::parse(R"({"data":[],"meta":{"total":0}})");
  services.workers = std::make_shared<WorkerAvailability>(queue);
  const auto waited = search_pull_requests(services, credential, pr_search_body(R"({"repositories":["octo/web"],"waiting":true})"));
  ASSERT_TRUE(waited);
  EXPECT_EQ(queue->chords.size(), 1u);
  const auto cached = search_pull_requests(services, credential, pr_search_body(R"({"repositories":["octo/api"]})"));
  ASSERT_TRUE(cached) << "all cached: answered at once without the workers";
  EXPECT_EQ(queue->chords.size(), 1u);

  EXPECT_THROW((void)search_pull_requests(services, credential, pr_search_body(R"({"repositories":[]})")), host::BadRequestException);
}

}  // namespace
}  // namespace vesk::github
