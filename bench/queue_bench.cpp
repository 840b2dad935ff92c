// Task queue costs: no-op task throughput (tasks/s) and the latency of a
// 100-header chord, for the local pool and for Redis workers. The Redis cases
// need VESK_TEST_REDIS_URL and are skipped without it.

#include "host/config_service.hpp"
#include "host/runtime/executor.hpp"
#include "host/queue/local_task_queue.hpp"
#include "host/queue/redis_connection.hpp"
#include "host/queue/redis_task_queue.hpp"
#include "host/queue/task_runner.hpp"
#include "host/queue/worker.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <thread>

namespace {

using namespace vesk::host;
using namespace vesk::host::queue;
using namespace vesk::host::runtime;
namespace json = vesk::json;

constexpr int kBatch = 1000;
constexpr int kChordWidth = 100;

std::shared_ptr<TaskRegistry> noop_registry() {
  auto registry = std::make_shared<TaskRegistry>();
  registry->add("noop", [](TaskContext&, const json::Array& args, const json::Object&) {
    return args.empty() ? json::Value(nullptr) : args.front();
  });
  registry->add("count", [](TaskContext&, const json::Array& args, const json::Object&) {
    return json::Value(static_cast<std::int64_t>(args.at(0).as_array().size()));
  });
  return registry;
}

// A queue plus, for Redis, one worker process's worth of consumers in this process.
struct Setup {
  ConfigService config{{}, false};
  std::shared_ptr<TaskQueue> queue;
  QueueSettings settings;
  std::unique_ptr<Worker> worker;
  std::thread worker_thread;

  explicit Setup(bool redis) {
    auto registry = noop_registry();
    if (!redis) {
      queue = std::make_shared<LocalTaskQueue>(std::make_shared<Executor>(8), registry, nullptr, config);
      return;
    }
    settings.broker_url = std::getenv("VESK_TEST_REDIS_URL");
    settings.key_prefix = "vesk-bench:queue:" + new_task_id().substr(0, 12);
    settings.concurrency = 8;
    queue = std::make_shared<RedisTaskQueue>(settings, registry, nullptr, config);
    worker = std::make_unique<Worker>(settings, registry, nullptr, config);
    worker_thread = std::thread([this] { worker->run(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!queue->ping() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  ~Setup() {
    if (!worker) return;
    worker->request_stop();
    worker_thread.join();
    RedisConnection connection(RedisEndpoint::parse(settings.broker_url), std::chrono::seconds(3));
    std::string cursor = "0";
    do {
      auto reply = connection.command({"SCAN", cursor, "MATCH", settings.key_prefix + ":*", "COUNT", "1000"});
      cursor = reply.elements.at(0).text;
      std::vector<std::string> del{"DEL"};
      for (const auto& key : reply.elements.at(1).elements) del.push_back(key.text);
      if (del.size() > 1) (void)connection.command(del);
    } while (cursor != "0");
  }
};

bool skip_without_redis(benchmark::State& state, bool redis) {
  if (redis && std::getenv("VESK_TEST_REDIS_URL") == nullptr) {
    state.SkipWithError("VESK_TEST_REDIS_URL is not set");
    return true;
  }
  return false;
}

void BM_NoopThroughput(benchmark::State& state) {
  const bool redis = state.range(0) != 0;
  if (skip_without_redis(state, redis)) return;
  Setup setup(redis);
  for (auto _ : state) {
    std::vector<TaskHandle> handles;
    handles.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) handles.push_back(setup.queue->delay("noop", json::Array{i}));
    for (auto& handle : handles) benchmark::DoNotOptimize(handle.get());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(redis ? "redis" : "local");
}
BENCHMARK(BM_NoopThroughput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Chord100Latency(benchmark::State& state) {
  const bool redis = state.range(0) != 0;
  if (skip_without_redis(state, redis)) return;
  Setup setup(redis);
  for (auto _ : state) {
    std::vector<TaskSignature> header;
    header.reserve(kChordWidth);
    for (int i = 0; i < kChordWidth; ++i) header.push_back({"noop", json::Array{i}, {}});
    auto handle = setup.queue->chord(std::move(header), {"count", {}, {}});
    if (handle.get() != json::Value(kChordWidth)) state.SkipWithError("wrong chord result");
  }
  state.SetLabel(redis ? "redis" : "local");
}
BENCHMARK(BM_Chord100Latency)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
