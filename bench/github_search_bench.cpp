// The issue search over 50 repositories whose listings each take 100 ms to
// answer (a loopback fake of GitHub): fetched concurrently on an executor of
// the default size (8 threads, VESK_WORKER_CONCURRENCY) against one after
// another, in the same run. Counters: wall seconds per search and, on the
// concurrent case, the speed-up over the sequential time measured just before.

#include "common/callback.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/fake_github_listings.hpp"
#include "github/tasks/search_issues_task.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/runtime/executor.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"
#include "lib/one_request.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

using namespace vesk;

constexpr int kRepositories = 50;
constexpr auto kListingDelay = std::chrono::milliseconds(100);
constexpr std::size_t kDefaultConcurrency = 8;

struct Setup {
  fakes::FakeGithub github;
  fakes::FakeGithubListings listings{github};
  std::shared_ptr<http::CurlClient> http =
      std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(github.remap()));
  github::SearchRequest request;

  Setup() {
    github.add_token("gho_bench", "bench");
    listings.set_delay(kListingDelay);
    for (int r = 0; r < kRepositories; ++r) {
      const std::string name = "octo/repo" + std::to_string(r);
      json::Array items;
      for (int i = 0; i < 10; ++i) {
        items.push_back(json::Object{{"number", i + 1},
                                     {"title", "Issue"},
                                     {"user", json::Object{{"login", "ada"}}},
                                     {"state", "open"},
                                     {"html_url", "https://github.com/" + name},
                                     {"labels", json::Array{}},
                                     {"assignees", json::Array{}},
                                     {"created_at", "2024-04-0" + std::to_string(i % 9 + 1) + "T00:00:00Z"},
                                     {"updated_at", "2024-04-10T00:00:00Z"}});
      }
      listings.seed_issues(name, std::move(items));
      request.repositories.push_back(name);
    }
    request.token = "gho_bench";
    request.parameters = json::Object{{"state", "open"}, {"sort", "created"}, {"direction", "desc"}};
    request.fields = json::Array{"repository", "number", "creator"};
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

double last_sequential_seconds = 0;

double run_once(const github::GithubTaskDeps& deps) {
  const bench::OneRequest request;
  host::MemoryCache cache;  // empty: every repository is fetched
  const auto start = std::chrono::steady_clock::now();
  const auto answer = github::run_search(github::search_issues_task::search_kind(), deps, cache, nullptr, setup().request);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (answer.at("meta").at("total").as_int64() != kRepositories * 10) throw std::runtime_error("incomplete answer");
  return seconds;
}

void BM_IssueSearch50RepositoriesSequential(benchmark::State& state) {
  const github::GithubTaskDeps deps{setup().http, nullptr, nullptr};
  double seconds = 0;
  for (auto _ : state) seconds = run_once(deps);
  last_sequential_seconds = seconds;
  state.counters["wall_s"] = seconds;
}

void BM_IssueSearch50RepositoriesConcurrent(benchmark::State& state) {
  auto executor = std::make_shared<host::runtime::Executor>(kDefaultConcurrency);
  const github::GithubTaskDeps deps{setup().http, executor, nullptr};
  double seconds = 0;
  for (auto _ : state) seconds = run_once(deps);
  state.counters["wall_s"] = seconds;
  if (last_sequential_seconds > 0) state.counters["speedup_vs_sequential"] = last_sequential_seconds / seconds;
}

// Sequential first, so the concurrent case can report its ratio to it.
BENCHMARK(BM_IssueSearch50RepositoriesSequential)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IssueSearch50RepositoriesConcurrent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
