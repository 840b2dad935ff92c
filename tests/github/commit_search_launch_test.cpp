#include "common/callback.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/hang_guard.hpp"
#include "github/helpers/commits.hpp"
#include "github/helpers/worker_availability.hpp"
#include "github_fixture.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/errors.hpp"
#include "host/runtime/executor.hpp"
#include "recording_queue.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <future>

namespace vesk::github {
namespace {

json::Value commit(const std::string& sha, const std::string& login) {
  return json::Object{{"sha", sha},
                      {"html_url", "https://github.com/octo/api/commit/" + sha},
                      {"author", json::Object{{"login", login}}},
                      {"commit", json::Object{{"message", "m " + sha},
                                              {"author", json::Object{{"name", login}, {"email", login + "@x"},
                                                                      {"date", "2024-05-01T00:00:00Z"}}}}}};
}

class CommitSearchLaunch : public GithubTest {
 protected:
  CommitSearchLaunch() {
    fake.seed_search("/search/issues", json::Array{json::Object{{"number", 1}, {"state", "open"}}});
    fake.seed_list("/repos/octo/api/pulls/1/commits", json::Array{commit("a1", "ada"), commit("b1", "bob")});
    hooks.on("POST", "/hook", fakes::Reply::json(json::Object{}));
    services.deps.http = http;
    services.deps.webhooks = webhooks;
    services.cache = cache;
  }

  std::shared_ptr<host::runtime::Executor> executor = std::make_shared<host::runtime::Executor>(2);
  std::shared_ptr<common::callback::WebhookSender> webhooks = std::make_shared<common::callback::WebhookSender>(
      *http, *executor, common::callback::WebhookOptions{.allow_private = true});
  std::shared_ptr<host::MemoryCache> cache = std::make_shared<host::MemoryCache>();
  fakes::FakeServer hooks;
  SearchServices services;
};

TEST_F(CommitSearchLaunch, InProcessAFailedRepositoryCostsOnlyItsOwnCommits) {
  fake.fail_next("GET", "/search/issues", 500, "boom");
  const CommitSearchArgs args{.repositories = std::vector<std::string>{"octo/broken", "octo/api"},
                              .since = "2024-05-01",
                              .until = "2024-05-31",
                              .summarize = true,
                              .callback_urls = std::vector<std::string>{hooks.base_url() + "/hook"},
                              .waiting = true};
  const auto [answer, errors] = search_repository_commits(services, credential, args);
  EXPECT_EQ(answer.at("total_commits"), 2);
  EXPECT_EQ(answer.at("repositories"), json::parse(R"(["octo/broken","octo/api"])"));
  EXPECT_FALSE(answer.contains("is_processing"));
  EXPECT_EQ(answer.at("author_commit_counts").as_object().size(), 2u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].as_string().starts_with("Error processing repository octo/broken: "));
  ASSERT_TRUE(hooks.wait_for_requests(1));
  const auto posted = hooks.requests();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].json().at("data").at(0).at("total_commits"), 2);

  // The working repository's list is cached for the next search of this
  // caller; the broken one is collected again.
  const auto searches = fake.requests_to("/search/issues").size();
  const auto [cached, cached_errors] = search_repository_commits(
      services, credential, {.repositories = std::vector<std::string>{"octo/api"}, .since = "2024-05-01", .until = "2024-05-31"});
  EXPECT_EQ(cached.at("total_commits"), 2);
  EXPECT_TRUE(cached_errors.empty());
  EXPECT_EQ(fake.requests_to("/search/issues").size(), searches);
  EXPECT_EQ(hooks.requests().size(), 1u) << "the delivered list was forgotten";

  fake.add_token("gho_bob", "bob");
  (void)search_repository_commits(services, credentials::BearerTokenAuthentication{"gho_bob"},
                                  {.repositories = std::vector<std::string>{"octo/api"}, .since = "2024-05-01", .until = "2024-05-31"});
  EXPECT_GT(fake.requests_to("/search/issues").size(), searches) << "another caller collects their own";

  EXPECT_THROW((void)search_repository_commits(services, credential, {.repositories = std::vector<std::string>{}}),
               host::BadRequestException);
  EXPECT_THROW((void)search_repository_commits(services, credential,
                                               {.repositories = std::vector<std::string>{"octo/api"}, .since = "May 1"}),
               host::BadRequestException);
}

TEST_F(CommitSearchLaunch, OnTheWorkersTheCallerWaitsOnlyWhenAsked) {
  auto queue = std::make_shared<RecordingQueue>();
  queue->answer = json::parse(R"([{"repositories":["octo/api"],"total_commits":9,"commits":[]},[]])");
  services.workers = std::make_shared<WorkerAvailability>(queue);
  const CommitSearchArgs args{.repositories = std::vector<std::string>{"api"}, .author = "ada", .waiting = true};
  const auto [waited, errors] = search_repository_commits(services, credential, args);
  EXPECT_EQ(waited.at("total_commits"), 9);
  ASSERT_EQ(queue->chords.size(), 1u);
  EXPECT_EQ(queue->chords[0].header.at(0).kwargs.at("repository"), "TELMO-ADMIN/api");
  EXPECT_TRUE(fake.requests_to("/search/issues").empty());

  CommitSearchArgs left = args;
  left.callback_urls = std::vector<std::string>{hooks.base_url() + "/hook"};
  const auto [processing, none] = search_repository_commits(services, credential, left);
  EXPECT_EQ(json::Value(processing),
            json::parse(R"({"repositories":["TELMO-ADMIN/api"],"total_commits":0,"commits":[],"is_processing":true})"));
  EXPECT_EQ(queue->chords.size(), 2u);
}

TEST_F(CommitSearchLaunch, ACallbackTheServerMayNotCallIsRefusedBeforeAnyWork) {
  services.deps.webhooks = std::make_shared<common::callback::WebhookSender>(*http, *executor,
                                                                             common::callback::WebhookOptions{});
  const CommitSearchArgs args{.repositories = std::vector<std::string>{"octo/api"},
                              .callback_urls = std::vector<std::string>{"https://93.184.216.34/hook",
                                                                        "http://10.1.2.3/hook", "http://[::1]/hook"}};
  try {
    (void)search_repository_commits(services, credential, args);
    FAIL() << "no error";
  } catch (const record::ValidationError& error) {
    EXPECT_EQ(error.status_code(), 422);
    ASSERT_EQ(error.errors().size(), 2u);
    EXPECT_EQ(error.errors_json().at(0).at("loc"), json::parse(R"(["body","callback_urls",1])"));
    EXPECT_EQ(error.errors_json().at(1).at("loc"), json::parse(R"(["body","callback_urls",2])"));
    EXPECT_EQ(error.errors_json().at(0).at("msg"), "Value error, Callback URL points to a private or local address");
  }
  EXPECT_TRUE(fake.requests_to("/search/issues").empty()) << "work started for a refused request";
}

TEST_F(CommitSearchLaunch, ADeadCallbackDoesNotHoldTheAnswerOfACachedSearch) {
  const CommitSearchArgs args{.repositories = std::vector<std::string>{"octo/api"},
                              .since = "2024-05-01",
                              .until = "2024-05-31",
                              .waiting = true};
  (void)search_repository_commits(services, credential, args);  // fills the cache
  fakes::FakeServer dead;
  dead.on_regex("POST", "/hook", [&dead](const fakes::RecordedRequest&) {
    (void)dead.block_until_released();
    return fakes::Reply::json(json::Object{});
  });
  CommitSearchArgs hooked = args;
  hooked.callback_urls = std::vector<std::string>{dead.base_url() + "/hook"};
  // The hook holds every delivery attempt until released: an answer that
  // waited for it would never come back on its own.
  auto answer = std::async(std::launch::async, [&] { return search_repository_commits(services, credential, hooked); });
  ASSERT_TRUE(dead.wait_for_requests(1));
  const bool answered = answer.wait_for(vesk::testing::kHangGuard) == std::future_status::ready;
  dead.release();
  EXPECT_TRUE(answered) << "the answer waited for the webhook";
  EXPECT_EQ(answer.get().first.at("total_commits"), 2);
}

TEST(CommitSearchArgs, ResponseFieldsStandInForEmptyFields) {
  const auto args = commit_search_args(record::from_json<requests::SearchCommitsRequest>(
      json::parse(R"({"fields":[],"response_fields":["sha","url"],"summarize":null})")));
  EXPECT_EQ(args.fields, (std::vector<std::string>{"sha", "url"}));
  EXPECT_FALSE(args.summarize);
  const auto given = commit_search_args(record::from_json<requests::SearchCommitsRequest>(
      json::parse(R"({"fields":["sha","author_email"],"response_fields":["url"]})")));
  EXPECT_EQ(given.fields, (std::vector<std::string>{"sha", "author_email"}));
}

}  // namespace
}  // namespace vesk::github
