// Store statements beside slow blocking work of other kinds. The SQL,
// sandbox and conversion lanes are filled to their default bounds with jobs
// that do not end until the measurement is over (long SQL statements, sandbox
// runs, conversions), and further calls to them are refused meanwhile; fibers
// then run store statements (a SQLite store, as a server without
// VESK_DATABASE_URL keeps) through the store lane. Idle and loaded rounds
// alternate in one run.
//
// Counters: each statement's p99 idle and loaded (ms), their ratio (goal
// <= 2) and the loaded p99 against its limit of 100 ms (goal <= 1), and the
// calls the full lanes refused while loaded. The peer is one pool for every
// kind, as before the lanes: the same slow work (50 ms jobs, twice as many
// callers as threads) on the store's own lane, beside fewer statements.

#include "host/errors.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/blocking_lane.hpp"
#include "host/runtime/executor.hpp"
#include "host/store/database.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;
using host::runtime::Lane;

constexpr int kRounds = 4;
constexpr int kCallers = 4;
constexpr int kStatementsPerCaller = 500;
constexpr int kSharedStatementsPerCaller = 20;
constexpr auto kSlowJob = std::chrono::milliseconds(50);
constexpr double kLimitMs = 100;
constexpr double kRatioLimit = 2;

double p99(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Store statements from `kCallers` fibers at once; each one's time in ms.
std::vector<double> store_round(host::runtime::Executor& executor, host::store::Database& database,
                                int statements = kStatementsPerCaller) {
  std::vector<host::runtime::Future<std::vector<double>>> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.push_back(executor.submit([&database, statements] {
      std::vector<double> times;
      times.reserve(statements);
      for (int i = 0; i < statements; ++i) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(database.query("SELECT version FROM schema_version"));
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      return times;
    }));
  }
  std::vector<double> all;
  for (auto& caller : callers) {
    auto times = caller.get();
    all.insert(all.end(), times.begin(), times.end());
  }
  return all;
}

// Every SQL, sandbox and conversion lane full of jobs that end only when it goes.
class FullLanes {
 public:
  explicit FullLanes(host::runtime::Executor& executor) {
    for (const Lane lane : kLanes) {
      const std::size_t bound = host::runtime::blocking_lane(lane).threads_limit();
      for (std::size_t i = 0; i < bound; ++i) {
        holders_.push_back(executor.submit([this, lane] {
          host::runtime::run_blocking(lane, [this] {
            std::unique_lock lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
          });
          return 0;
        }));
        ++expected_;
      }
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_ == expected_; });
  }

  // A further call to each full lane: refused at once.
  int refused(host::runtime::Executor& executor) {
    int count = 0;
    for (const Lane lane : kLanes) {
      count += executor
                   .submit([lane] {
                     try {
                       host::runtime::run_blocking(lane, [] {});
                       return 0;
                     } catch (const host::runtime::WorkRefused&) {
                       return 1;
                     }
                   })
                   .get();
    }
    return count;
  }

  ~FullLanes() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }
    for (auto& holder : holders_) (void)holder.get();
  }

 private:
  static constexpr Lane kLanes[] = {Lane::sql, Lane::sandbox, Lane::conversion};
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  int expected_ = 0;
  bool released_ = false;
  std::vector<host::runtime::Future<int>> holders_;
};

// Slow jobs on the store's lane itself, as when one pool served every kind:
// twice as many callers as the lane has threads, each starting its next job
// as soon as one ended.
class SharedPool {
 public:
  explicit SharedPool(host::runtime::Executor& executor) {
    const std::size_t callers = 2 * host::runtime::blocking_lane(Lane::store).threads_limit();
    for (std::size_t i = 0; i < callers; ++i) {
      callers_.push_back(executor.submit([this] {
        while (!stop_.load()) host::runtime::run_blocking(Lane::store, [] { std::this_thread::sleep_for(kSlowJob); });
        return 0;
      }));
    }
  }
  ~SharedPool() {
    stop_ = true;
    for (auto& caller : callers_) (void)caller.get();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<host::runtime::Future<int>> callers_;
};

void BM_StoreStatementsBesideFullLanes(benchmark::State& state) {
  const auto directory =
      std::filesystem::temp_directory_path() / ("vesk-lanes-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  host::store::DatabaseOptions options;
  options.backend = host::store::Backend::kSqlite;
  options.target = (directory / "store.db").string();
  options.pool_size = 4;
  double idle_p99 = 0;
  double loaded_p99 = 0;
  double shared_p99 = 0;
  int refused = 0;
  {
    host::store::Database database(options);
    host::runtime::Executor executor(4);
    for (auto _ : state) {
      std::vector<double> idle;
      std::vector<double> loaded;
      (void)store_round(executor, database);  // warms the lane's threads and the connections
      for (int round = 0; round < kRounds; ++round) {
        auto quiet = store_round(executor, database);
        idle.insert(idle.end(), quiet.begin(), quiet.end());
        FullLanes full(executor);
        refused += full.refused(executor);
        auto busy = store_round(executor, database);
        loaded.insert(loaded.end(), busy.begin(), busy.end());
        refused += full.refused(executor);
      }
      idle_p99 = p99(std::move(idle));
      loaded_p99 = p99(std::move(loaded));
      SharedPool shared(executor);
      shared_p99 = p99(store_round(executor, database, kSharedStatementsPerCaller));
    }
  }
  std::filesystem::remove_all(directory);
  const double ratio = idle_p99 > 0 ? loaded_p99 / idle_p99 : 0;
  state.counters["idle_p99_ms"] = idle_p99;
  state.counters["loaded_p99_ms"] = loaded_p99;
  state.counters["loaded_vs_idle"] = ratio;
  state.counters["loaded_vs_idle_goal_2"] = ratio / kRatioLimit;
  state.counters["loaded_vs_100ms"] = loaded_p99 / kLimitMs;
  state.counters["refused_while_full"] = refused;
  state.counters["one_pool_p99_ms"] = shared_p99;
  state.counters["one_pool_vs_idle"] = idle_p99 > 0 ? shared_p99 / idle_p99 : 0;
  std::printf("store statement p99: idle %.3f ms, with the SQL, sandbox and conversion lanes full %.3f ms, "
              "ratio %.2f (goal <= %.0f), loaded p99 vs %.0f ms %.3f: %s\n",
              idle_p99, loaded_p99, ratio, kRatioLimit, kLimitMs, loaded_p99 / kLimitMs,
              ratio <= kRatioLimit && loaded_p99 <= kLimitMs ? "met" : "NOT met");
  std::printf("peer, slow work in the store's own pool: p99 %.3f ms, ratio to idle %.1f\n", shared_p99,
              idle_p99 > 0 ? shared_p99 / idle_p99 : 0);
}

BENCHMARK(BM_StoreStatementsBesideFullLanes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
