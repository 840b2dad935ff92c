// The commit search over pull requests: the search query, what a commit
// record keeps, whose commits count, the cached lists and their answer, and
// whole searches against the fake GitHub inline and through a Redis worker.

#include "common/callback.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/hang_guard.hpp"
#include "github/tasks/get_all_pr_commits_task.hpp"
#include "github/tasks/tasks.hpp"
#include "github/utils/commit.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/cache/redis_cache.hpp"
#include "host/config_service.hpp"
#include "host/crypto/random.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/work_context.hpp"
#include "host/queue/redis_task_queue.hpp"
#include "host/queue/task_handle.hpp"
#include "host/queue/task_registry.hpp"
#include "host/queue/worker.hpp"
#include "github_fixture.hpp"

#include <cstdlib>
#include <thread>

namespace vesk::github {
namespace {

namespace task = get_all_pr_commits_task;
using namespace std::chrono_literals;

SearchFilters filters(std::optional<std::string> author = std::nullopt, const char* since = nullptr,
                      const char* until = nullptr, std::optional<std::vector<std::string>> fields = std::nullopt) {
  SearchFilters out;
  out.author = std::move(author);
  if (since) out.since_date = parse_timestamp(since);
  if (until) out.until_date = parse_timestamp(until);
  out.fields = std::move(fields);
  return out;
}

TEST(CommitSearchPieces, QueriesAndSearchKeysNameExactlyWhatWasAskedFor) {
  struct Case {
    SearchFilters filters;
    const char* query;
  };
  const Case kCases[]{
      {filters(), "repo:acme/widgets is:pr"},
      {filters(""), "repo:acme/widgets is:pr"},
      {filters("alice", "2024-01-01", "2024-01-31"), "repo:acme/widgets is:pr author:alice created:2024-01-01..2024-01-31"},
      {filters(std::nullopt, "2024-03-01T23:30:00-05:00"), "repo:acme/widgets is:pr created:>=2024-03-01"},
      {filters(std::nullopt, nullptr, "2024-03-31"), "repo:acme/widgets is:pr created:<=2024-03-31"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(task::build_pr_search_query("acme/widgets", c.filters.author, c.filters.since_date, c.filters.until_date),
              c.query);
  }
  EXPECT_EQ(generate_search_commit_key({}, filters()), "search_commit:repo::___");
  EXPECT_EQ(generate_search_commit_key({"org/api", "org/web"}, filters("alice")), "search_commit:repo:org/api_org/web:alice___");
  EXPECT_EQ(generate_search_commit_key({"org/api"}, filters(std::nullopt, "2024-05-01")),
            "search_commit:repo:org/api:_2024-05-01 00:00:00__");
  EXPECT_EQ(generate_search_commit_key({"org/api"}, filters(std::nullopt, nullptr, nullptr, std::vector<std::string>{"sha", "message"})),
            "search_commit:repo:org/api:___['sha', 'message']");
  // The key survives the trip through the queue's arguments unchanged.
  const auto original = filters("alice", "2024-05-01T10:00:00+02:00", "2024-05-31", std::vector<std::string>{"sha"});
  EXPECT_EQ(generate_search_commit_key({"o/r"}, task::filters_from_map(json::parse(json::dump(task::filters_to_map(original))).as_object())),
            generate_search_commit_key({"o/r"}, original));
}

TEST(CommitSearchPieces, CommitRecordsKeepTheRequestedFieldsAndAuthorsMatchByLoginOrGitName) {
  const json::Object raw = json::parse(R"({"sha":"abc","html_url":"https://github.com/c/abc","author":{"login":"Alice"},
      "commit":{"message":"","author":{"name":"Alice Smith","email":"a@x","date":"2024-05-01T00:00:00Z"}}})").as_object();
  EXPECT_EQ(json::dump(task::extract_commit_data(raw, "o/r")),
            R"({"sha":"abc","message":"","author_name":"Alice Smith","author_email":"a@x","author_date":"2024-05-01T00:00:00Z",)"
            R"("html_url":"https://github.com/c/abc","repository":"o/r"})");
  EXPECT_EQ(json::dump(task::extract_commit_data(raw, "o/r", std::vector<std::string>{"url", "files", "sha"})),
            R"({"url":"https://github.com/c/abc","sha":"abc"})");
  const json::Object null_commit = json::parse(R"({"sha":"abc","html_url":"h","commit":null})").as_object();
  EXPECT_EQ(json::dump(task::extract_commit_data(null_commit, "o/r")), R"({"sha":"abc","html_url":"h","repository":"o/r"})");

  EXPECT_TRUE(task::is_author_match(raw, "Alice"));
  EXPECT_TRUE(task::is_author_match(raw, "Alice Smith"));
  EXPECT_FALSE(task::is_author_match(raw, "alice"));
  EXPECT_FALSE(task::is_author_match(raw, "a@x"));
  const json::Object unlinked = json::parse(R"({"author":null,"commit":{"author":{"name":"bob"}}})").as_object();
  EXPECT_TRUE(task::is_author_match(unlinked, "bob"));
  EXPECT_FALSE(task::is_author_match(json::parse(R"({"author":null,"commit":null})").as_object(), "bob"));
}

TEST(CommitSearchPieces, CachedListsAnswerOnlyWhenEveryRepositoryHasOne) {
  host::MemoryCache cache;
  const auto f = filters("alice");
  const auto key = [&](const std::string& repo) {
    return CommitSearchContext{.repository = repo, .filters = f, .caller = "me"}.cache_key();
  };
  cache.set(key("o/a"), R"([{"sha":"1"}])");
  cache.set(key("o/b"), "processing");
  cache.set(key("o/c"), "null");
  cache.set(key("o/d"), "processing");
  struct Case {
    std::vector<std::string> repos;
    bool processing;
    std::optional<std::size_t> commits;
  };
  const Case kCases[]{
      {{}, false, 0u},          {{"o/b", "o/d"}, true, std::nullopt}, {{"o/a", "o/b"}, false, std::nullopt},
      {{"o/a", "o/x"}, false, std::nullopt}, {{"o/a", "o/c"}, false, 1u},
  };
  for (const auto& c : kCases) {
    const auto [processing, data] = get_all_cached_data(cache, c.repos, f, "me");
    EXPECT_EQ(processing, c.processing);
    EXPECT_EQ(data ? std::optional<std::size_t>(data->size()) : std::nullopt, c.commits);
  }
  // Another caller's searches never see these lists.
  EXPECT_FALSE(get_cached_data(cache, "o/a", f, "someone else").second);

  json::Array twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(json::Object{{"author_name", i < 8 ? "ada" : "bob"}, {"repository", "o/a"}});
  const auto [result, errors] = get_wrapped_result({"o/a"}, twelve, json::Array{"e"}, true);
  EXPECT_EQ(result.at("total_commits"), 12);
  EXPECT_EQ(result.at("commits").as_array().size(), 5u);
  EXPECT_EQ(json::dump(result.at("author_commit_counts")),
            R"({"ada":{"total_items":8,"repositories":["o/a"]},"bob":{"total_items":4,"repositories":["o/a"]}})");
  EXPECT_EQ(errors, json::Array{"e"});
  EXPECT_FALSE(get_wrapped_result({}, json::Array{}, {}, false).first.contains("author_commit_counts"));
}

// A repository with three pull requests; pull requests 1 and 2 share a commit.
class CommitSearchTest : public GithubTest {
 protected:
  CommitSearchTest()
      : token("gho_" + host::crypto::random_token(12)),
        executor(std::make_shared<host::runtime::Executor>(4)),
        webhooks(std::make_shared<common::callback::WebhookSender>(*http, *executor,
                                                                   common::callback::WebhookOptions{.allow_private = true})),
        deps{http, executor, webhooks} {
    fake.add_token(token, "ada");
    fake.seed_search("/search/issues", json::Array{json::Object{{"number", 1}, {"state", "closed"}},
                                                   json::Object{{"number", 2}, {"state", "open"}},
                                                   json::Object{{"number", 3}, {"state", "open"}}});
    fake.seed_list("/repos/octo/api/pulls/1/commits", json::Array{commit("a1", "ada"), commit("shared", "ada")});
    fake.seed_list("/repos/octo/api/pulls/2/commits", json::Array{commit("shared", "ada"), commit("b1", "bob")});
    fake.seed_list("/repos/octo/api/pulls/3/commits", json::Array{commit("c1", "ada")});
    hooks.on("POST", "/hook", fakes::Reply::json(json::Object{}));
  }

  static json::Value commit(const std::string& sha, const std::string& login) {
    return json::Object{{"sha", sha},
                        {"html_url", "https://github.com/octo/api/commit/" + sha},
                        {"author", json::Object{{"login", login}}},
                        {"commit", json::Object{{"message", "m " + sha},
                                                {"author", json::Object{{"name", login}, {"email", login + "@x"},
                                                                        {"date", "2024-05-01T00:00:00Z"}}}}}};
  }

  task::CommitSearch search() const {
    return {token, {"octo/api"}, filters("ada", "2024-05-01", "2024-05-31", std::vector<std::string>{"sha"}), false,
            {hooks.base_url() + "/hook"}};
  }

  std::string token;
  std::shared_ptr<host::runtime::Executor> executor;
  std::shared_ptr<common::callback::WebhookSender> webhooks;
  GithubTaskDeps deps;
  fakes::FakeServer hooks;
  // The searches run inline for a request, as a route runs them: the test is
  // the edge that opens its context.
  const host::runtime::ContextScope request_context{host::runtime::WorkContext{std::make_shared<host::runtime::Requester>()}};
};

TEST_F(CommitSearchTest, AnInlineSearchCollectsEachCommitOnceAndServesTheNextFromTheCache) {
  host::MemoryCache cache;
  const auto answer = task::run_commit_search_inline(deps, cache, search());
  EXPECT_EQ(json::dump(answer.at(0).at("commits")),
            R"([{"sha":"a1","pr_number":1,"pr_state":"closed","repository":"octo/api"},)"
            R"({"sha":"shared","pr_number":1,"pr_state":"closed","repository":"octo/api"},)"
            R"({"sha":"c1","pr_number":3,"pr_state":"open","repository":"octo/api"}])");
  EXPECT_EQ(fake.requests_to("/search/issues").at(0).query_param("q"),
            "repo:octo/api is:pr author:ada created:2024-05-01..2024-05-31");
  ASSERT_TRUE(hooks.wait_for_requests(1));
  EXPECT_EQ(hooks.requests()[0].json(), (json::Object{{"data", answer}}));
  const auto asked = fake.server().request_count();
  EXPECT_EQ(task::run_commit_search_inline(deps, cache, search()), answer);
  EXPECT_EQ(fake.server().request_count(), asked);
}

TEST_F(CommitSearchTest, APullRequestThatCannotBeReadLeavesNoListBehind) {
  host::MemoryCache cache;
  fake.fail_next("GET", "/repos/octo/api/pulls/2/commits", 500, "boom");
  EXPECT_THROW((void)task::run_commit_search_inline(deps, cache, search()), host::VeskException);
  EXPECT_FALSE(get_cached_data(cache, "octo/api", search().filters, token_digest(token)).second);
  // The next search collects the whole list.
  EXPECT_EQ(task::run_commit_search_inline(deps, cache, search()).at(0).at("total_commits"), 3);
}

TEST_F(CommitSearchTest, AWorkerAnswersAsTheServerDoesAndClearsWhatTheSearchLeftInTheCache) {
  const char* url = std::getenv("VESK_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "VESK_TEST_REDIS_URL is not set";
  host::MemoryCache inline_cache;
  auto expected = task::run_commit_search_inline(deps, inline_cache, search());
  hooks.clear_requests();

  host::ConfigService config{{}, false};
  host::queue::QueueSettings settings;
  settings.broker_url = url;
  settings.key_prefix = "vesk-test:github:" + host::crypto::random_token(8);
  auto cache = std::make_shared<host::RedisCache>(url);
  auto registry = std::make_shared<host::queue::TaskRegistry>();
  register_github_tasks(*registry, deps);
  host::queue::RedisTaskQueue queue(settings, registry, cache, config);
  host::queue::Worker worker(settings, registry, cache, config);
  std::thread running([&] { worker.run(); });
  auto second = search();
  second.token = "gho_" + host::crypto::random_token(12);
  fake.add_token(second.token, "ada");
  const auto handle = task::start_commit_search(queue, *cache, second);
  const auto answer = handle.get(vesk::testing::kHangGuard);
  worker.request_stop();
  running.join();
  EXPECT_EQ(answer, expected);
  ASSERT_TRUE(hooks.wait_for_requests(1));
  EXPECT_EQ(hooks.requests()[0].json(), (json::Object{{"data", expected}}));
  const std::string caller = token_digest(second.token);
  EXPECT_TRUE(common::callback::get_callback_urls(
                  *cache, commit_search_callback_key(caller, generate_search_commit_key(second.repositories, second.filters)))
                  .empty());
}

}  // namespace
}  // namespace vesk::github
