// The contribution statistics of 16 logins whose contribution queries each
// take 100 ms to answer (the loopback fake GitHub): computed side by side on
// an executor of the default size (8 threads) against one login after
// another, in the same run. Counters: wall seconds per request and, on the
// concurrent case, the speed-up over the sequential time measured just before.

#include "credentials/bearer.hpp"
#include "fakes/fake_github.hpp"
#include "github/helpers/statistics/user_statistics.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/runtime/executor.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"
#include "lib/one_request.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace vesk;

constexpr int kLogins = 16;
constexpr auto kQueryDelay = std::chrono::milliseconds(100);
constexpr std::size_t kDefaultConcurrency = 8;

struct Setup {
  fakes::FakeGithub github;
  std::shared_ptr<http::CurlClient> http =
      std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(github.remap()));
  credentials::BearerTokenAuthentication credential{"gho_bench"};
  std::vector<std::string> logins;

  Setup() {
    github.add_token("gho_bench", "bench");
    github.on_graphql([](const std::string&, const json::Object&, const fakes::RecordedRequest&) -> json::Value {
      std::this_thread::sleep_for(kQueryDelay);
      json::Object collection;
      for (const char* field : {"commitContributionsByRepository", "issueContributionsByRepository",
                                "pullRequestContributionsByRepository", "pullRequestReviewContributionsByRepository"}) {
        collection[field] = json::Array{};
      }
      return json::Object{{"data", json::Object{{"user", json::Object{{"contributionsCollection", collection}}}}}};
    });
    for (int i = 0; i < kLogins; ++i) logins.push_back("user" + std::to_string(i));
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

double last_sequential_seconds = 0;

double run_once(host::runtime::Executor* executor) {
  const bench::OneRequest request;
  host::MemoryCache cache;  // empty: every login is asked for
  const github::statistics::StatisticsServices services{*setup().http, setup().credential, cache, executor, nullptr};
  const auto start = std::chrono::steady_clock::now();
  const auto stats = github::statistics::get_user_statistics(services, "2024-03-01", "2024-03-31", std::nullopt,
                                                             std::nullopt, setup().logins);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (stats.size() != static_cast<std::size_t>(kLogins)) throw std::runtime_error("incomplete answer");
  return seconds;
}

void BM_Statistics16LoginsSequential(benchmark::State& state) {
  double seconds = 0;
  for (auto _ : state) seconds = run_once(nullptr);
  last_sequential_seconds = seconds;
  state.counters["wall_s"] = seconds;
}

void BM_Statistics16LoginsConcurrent(benchmark::State& state) {
  host::runtime::Executor executor(kDefaultConcurrency);
  double seconds = 0;
  for (auto _ : state) seconds = run_once(&executor);
  state.counters["wall_s"] = seconds;
  if (last_sequential_seconds > 0) state.counters["speedup_vs_sequential"] = last_sequential_seconds / seconds;
}

// Sequential first, so the concurrent case can report its ratio to it.
BENCHMARK(BM_Statistics16LoginsSequential)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Statistics16LoginsConcurrent)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
