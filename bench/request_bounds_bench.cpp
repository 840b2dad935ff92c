// One request cannot starve the others. Three goals, each measured against
// its limit in the same run:
//
// 1. Eight searches at once, each over 100 repositories whose listings take
//    1 s (a loopback upstream, eight different tokens), on an executor of the
//    default 256 threads. An unrelated caller asks the executor for a thread
//    every 20 ms meanwhile. Counters: the unrelated caller's p99 wait (limit
//    100 ms) and the upstream's peak calls in flight (limit 8 x the
//    per-request bound). The case "unbounded" lifts the bound, which is how
//    the fan-out behaved before it had one.
// 2. A listing that never ends (a full page and a next link, always): items
//    kept before the answer (limit VESK_MAX_ITEMS_PER_WALK), the process's
//    RSS growth (limit 256 MB), calls after the answer (limit 0).
// 3. A caller that hangs up in the middle of a 100-repository search served
//    by the real server: the last upstream call's start after the hang-up
//    (limit 1 000 ms).

#include "credentials/bearer.hpp"
#include "fakes/call_counter.hpp"
#include "fakes/loopback_connector_server.hpp"
#include "fakes/loopback_socket.hpp"
#include "github/helpers/issues.hpp"
#include "github/plugin.hpp"
#include "github/tasks/search_issues_task.hpp"
#include "github/tasks/search_launch.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/page_walk.hpp"
#include "host/runtime/work_limits.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"
#include "lib/one_request.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/response.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

constexpr int kSearches = 8;
constexpr int kRepositories = 100;
constexpr auto kCallTime = std::chrono::seconds(1);
constexpr double kUnrelatedLimitMs = 100;
constexpr double kRssLimitMb = 256;
constexpr double kHangUpLimitMs = 1000;

// The outside service: GitHub's REST listings, each call counted.
class Upstream {
 public:
  explicit Upstream(std::chrono::milliseconds call_time) {
    app_->get("/repos/{owner}/{repo}/issues", [this, call_time](web::Request&) {
      counter_.enter();
      // A slow listing, not a busy server: the wait holds no thread of the fake.
      host::runtime::sleep_for(call_time);
      counter_.leave();
      return web::json_response(json::Array{});
    });
    // Always a full page and a next link.
    app_->get("/repos/{owner}/{repo}/issues/{number}/comments", [this](web::Request&) {
      counter_.enter();
      json::Array items;
      for (int i = 0; i < 100; ++i) {
        items.push_back(json::Object{{"id", i}, {"body", std::string(200, 'x')},
                                     {"created_at", "2024-04-01T00:00:00Z"}, {"updated_at", "2024-04-01T00:00:00Z"}});
      }
      counter_.leave();
      auto answer = web::json_response(items);
      answer.headers.set("Link", "<https://api.github.com/next?page=2>; rel=\"next\"");
      return answer;
    });
    web::ServerSettings settings;
    settings.threads = 1200;
    settings.max_connections_per_peer = 100000;
    server_ = std::make_unique<web::HttpServer>(app_, settings);
    port_ = server_->start("127.0.0.1", 0);
  }

  [[nodiscard]] std::string remap() const { return "api.github.com=http://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int peak() const { return counter_.peak(); }
  [[nodiscard]] int calls() const { return counter_.calls(); }
  [[nodiscard]] Clock::time_point last_call() const { return counter_.last_arrival(); }
  void reset() { counter_.reset(); }

 private:
  std::shared_ptr<web::App> app_ = std::make_shared<web::App>();
  // Outlives the server, whose routes still count while it stops.
  fakes::CallCounter counter_;
  std::unique_ptr<web::HttpServer> server_;
  int port_ = 0;
};

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

github::SearchRequest search_of(int search) {
  github::SearchRequest request;
  request.token = "gho_bench" + std::to_string(search);
  for (int r = 0; r < kRepositories; ++r) {
    request.repositories.push_back("octo" + std::to_string(search) + "/repo" + std::to_string(r));
  }
  request.parameters = json::Object{{"state", "open"}};
  request.fields = json::Array{"repository", "number"};
  return request;
}

// range(0): items in flight per request (VESK_FANOUT_PER_REQUEST); 0 lifts the bound.
void BM_EightSearchesBesideAnUnrelatedCaller(benchmark::State& state) {
  const auto per_request = static_cast<std::size_t>(state.range(0));
  host::runtime::WorkLimits limits;
  limits.per_request = per_request > 0 ? per_request : 100000;
  limits.per_credential = per_request > 0 ? limits.per_credential : 100000;
  host::runtime::set_work_limits(limits);

  Upstream upstream(kCallTime);
  auto http = std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(upstream.remap()));
  auto executor = std::make_shared<host::runtime::Executor>(256);
  const github::GithubTaskDeps deps{http, executor, nullptr};

  std::vector<double> waits_ms;
  for (auto _ : state) {
    std::atomic<bool> searching{true};
    std::thread unrelated([&] {
      while (searching.load()) {
        const auto asked = Clock::now();
        auto ran = executor->submit([asked] { return Clock::now() - asked; });
        waits_ms.push_back(std::chrono::duration<double, std::milli>(ran.get()).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::vector<std::thread> searches;
    for (int s = 0; s < kSearches; ++s) {
      searches.emplace_back([&deps, s] {
        // Eight callers, eight requests: each search has its own bound.
        const bench::OneRequest request;
        host::MemoryCache cache;
        (void)github::run_search(github::search_issues_task::search_kind(), deps, cache, nullptr, search_of(s));
      });
    }
    for (auto& search : searches) search.join();
    searching = false;
    unrelated.join();
  }
  std::sort(waits_ms.begin(), waits_ms.end());
  const double p99 = waits_ms.empty() ? 0 : waits_ms[std::min(waits_ms.size() - 1, waits_ms.size() * 99 / 100)];
  const double in_flight_limit = static_cast<double>(kSearches * (per_request > 0 ? per_request : host::runtime::WorkLimits{}.per_request));
  state.counters["unrelated_p99_ms"] = p99;
  state.counters["unrelated_p99_vs_100ms"] = p99 / kUnrelatedLimitMs;
  state.counters["upstream_peak_in_flight"] = upstream.peak();
  state.counters["in_flight_limit_8x_bound"] = in_flight_limit;
  state.counters["peak_vs_limit"] = upstream.peak() / in_flight_limit;
  state.counters["upstream_calls"] = upstream.calls();
  host::runtime::set_work_limits(host::runtime::WorkLimits{});
}

void BM_EndlessListing(benchmark::State& state) {
  Upstream upstream(std::chrono::milliseconds(0));
  auto http = std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(upstream.remap()));
  const credentials::BearerTokenAuthentication credential("gho_bench");
  const double rss_before = rss_mb();
  double rss_after = 0;
  int pages = 0;
  int after_answer = 0;
  bool refused = false;
  for (auto _ : state) {
    upstream.reset();
    const bench::OneRequest request;
    host::MemoryCache cache;
    try {
      (void)github::get_issue_comments(*http, credential, cache, "octo", "endless", 1, {.force_new = true});
    } catch (const host::runtime::PageCapReached&) {
      refused = true;
    }
    pages = upstream.calls();
    rss_after = rss_mb();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after_answer = upstream.calls() - pages;
  }
  state.counters["pages_read"] = pages;
  state.counters["item_cap"] = static_cast<double>(host::runtime::work_limits().max_items);
  state.counters["refused_naming_cap"] = refused ? 1 : 0;
  state.counters["rss_growth_mb"] = rss_after - rss_before;
  state.counters["rss_growth_vs_256mb"] = (rss_after - rss_before) / kRssLimitMb;
  state.counters["calls_after_answer"] = after_answer;
}

void BM_CallerHangsUpMidSearch(benchmark::State& state) {
  constexpr const char* kMasterKey = "bench-master";
  ::setenv("VESK_WHITELISTED_KEYS", kMasterKey, 1);
  Upstream upstream(std::chrono::milliseconds(200));
  fakes::LoopbackConnectorServer server(
      "bench-hang-up",
      {{"VESK_UPSTREAM_REMAP", upstream.remap()}, {"VESK_WHITELISTED_KEYS", kMasterKey}, {"GITHUB_API_KEY", "gho_x"}},
      [](server::PluginList& plugins) { github::add_github_plugin(plugins); });
  json::Array names;
  for (int r = 0; r < kRepositories; ++r) names.emplace_back("octo/gone" + std::to_string(r));
  const std::string body = json::dump(json::Object{{"repositories", std::move(names)}, {"waiting", true}});
  const std::string request = "POST /connectors/github/search_issues HTTP/1.1\r\nHost: x\r\nX-Api-Key: " +
                              std::string(kMasterKey) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  double last_after_ms = 0;
  int calls_before = 0;
  int calls_total = 0;
  for (auto _ : state) {
    upstream.reset();
    const int fd = fakes::connect_and_send(server.port(), request);
    if (fd < 0) {
      state.SkipWithError("could not connect to the server");
      break;
    }
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    while (upstream.calls() < 20 && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (upstream.calls() < 20) {
      ::close(fd);
      state.SkipWithError("the search did not reach 20 upstream calls within 10 s");
      break;
    }
    ::close(fd);
    const auto hung_up = Clock::now();
    calls_before = upstream.calls();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    calls_total = upstream.calls();
    last_after_ms = std::max(0.0, std::chrono::duration<double, std::milli>(upstream.last_call() - hung_up).count());
  }
  state.counters["last_call_after_hang_up_ms"] = last_after_ms;
  state.counters["last_call_vs_1000ms"] = last_after_ms / kHangUpLimitMs;
  state.counters["calls_before_hang_up"] = calls_before;
  state.counters["calls_in_all"] = calls_total;
  state.counters["repositories"] = kRepositories;
}

BENCHMARK(BM_EightSearchesBesideAnUnrelatedCaller)
    ->Arg(16)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EndlessListing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CallerHangsUpMidSearch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
