// A short job beside long name matches on every carrier. Four matches of two
// 100 000-code-point texts (what a contributor search did with a name of that
// length) run on an executor of four carriers, as four such searches pinned
// every carrier of a four-core server; meanwhile short jobs (a store-only
// probe's share of a carrier) are submitted one after another and timed from
// submission to their answer. The matches are paced (CpuSteps): they give
// their carrier up every slice and the probes go on between.
//
// Counters: the probes' p99 and p50 (ms) while the matches run, the p99
// against its limit of 100 ms (goal <= 1), and whether the matches were still
// running when the last probe answered (1: the probes did not wait for them).

#include "github/helpers/statistics/similarity.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/requester_scope.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCarriers = 4;
constexpr std::size_t kProbes = 400;

std::u32string text(char32_t stride) {
  std::u32string out;
  for (char32_t i = 0; i < 100'000; ++i) out.push_back(U'a' + (i * stride) % 150);
  return out;
}

void BM_ProbeBesideLongMatches(benchmark::State& state) {
  const std::u32string a = text(1);
  const std::u32string b = text(7);
  for (auto _ : state) {
    host::runtime::Executor executor(kCarriers);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> finished{0};
    std::vector<host::runtime::Future<bool>> matches;
    for (std::size_t i = 0; i < kCarriers; ++i) {
      matches.push_back(executor.submit([&] {
        ++running;
        host::runtime::RequesterScope scope(std::make_shared<host::runtime::Requester>([&] { return stop.load(); }));
        try {
          benchmark::DoNotOptimize(github::statistics::sequence_ratio(a, b));
        } catch (const host::runtime::RequesterStopped&) {
        }
        ++finished;
        return true;
      }));
    }
    while (running.load() < kCarriers) std::this_thread::yield();
    std::vector<double> latencies;
    latencies.reserve(kProbes);
    for (std::size_t p = 0; p < kProbes; ++p) {
      const auto start = Clock::now();
      (void)executor.submit([] { return true; }).get();
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const bool matches_ran_throughout = finished.load() == 0;
    stop = true;
    for (auto& match : matches) (void)match.get();
    std::sort(latencies.begin(), latencies.end());
    const double p99 = latencies[kProbes * 99 / 100];
    state.counters["probe_p99_ms"] = p99;
    state.counters["probe_p50_ms"] = latencies[kProbes / 2];
    state.counters["p99_vs_100ms_limit"] = p99 / 100.0;
    state.counters["matches_ran_throughout"] = matches_ran_throughout ? 1 : 0;
  }
}
BENCHMARK(BM_ProbeBesideLongMatches)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
