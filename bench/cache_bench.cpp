// In-process cache throughput with many worker threads sharing one instance,
// as the server's route functions do.

#include "host/cache/memory_cache.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kKeys = 100000;

const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> k;
    k.reserve(kKeys);
    for (std::size_t i = 0; i < kKeys; ++i) k.push_back("github:contributions:user" + std::to_string(i));
    return k;
  }();
  return all;
}

// Shared by every thread of every run; filled once so reads mostly hit.
vesk::host::MemoryCache& cache() {
  static const std::unique_ptr<vesk::host::MemoryCache> instance = [] {
    auto c = std::make_unique<vesk::host::MemoryCache>();
    const std::string value(256, 'v');
    for (const auto& k : keys()) c->set(k, value);
    return c;
  }();
  return *instance;
}

void BM_MemoryCacheGet(benchmark::State& state) {
  auto& c = cache();
  const auto& k = keys();
  std::minstd_rand random(static_cast<std::uint32_t>(state.thread_index() + 1));
  for (auto _ : state) benchmark::DoNotOptimize(c.get(k[random() % kKeys]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryCacheGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_MemoryCacheSet(benchmark::State& state) {
  auto& c = cache();
  const auto& k = keys();
  const std::string value(256, 'w');
  std::minstd_rand random(static_cast<std::uint32_t>(state.thread_index() + 1));
  for (auto _ : state) c.set(k[random() % kKeys], value);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryCacheSet)->Threads(1)->Threads(8)->UseRealTime();

// Nine reads to one write, the shape of cached outside-service answers.
void BM_MemoryCacheMixed(benchmark::State& state) {
  auto& c = cache();
  const auto& k = keys();
  const std::string value(256, 'm');
  std::minstd_rand random(static_cast<std::uint32_t>(state.thread_index() + 1));
  for (auto _ : state) {
    const auto& key = k[random() % kKeys];
    if (random() % 10 == 0) {
      c.set(key, value);
    } else {
      benchmark::DoNotOptimize(c.get(key));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryCacheMixed)->Threads(8)->UseRealTime();

}  // namespace
