// The CSV of a caller's table (data.csv of a code run) for a record of n keys
// and for one of 10·n keys, both made in every iteration of one run and timed
// in CPU time of this thread, so a busy machine slows neither figure alone.
// Making the table in time linear in its keys gives a ratio near 10; looking
// each key up among the columns seen so far gives one near 100. From 60 000
// to 600 000 keys the map of columns outgrows the processor's caches, and
// each look-up its share of cache misses: expect two to three times more there.
//
// Counters: "ms_n" and "ms_10n" (medians), "ratio" (ms_10n / ms_n) and
// "x_linear" (the ratio against the 10 of linear work: near 1 when linear).
// "bytes_10n": the CSV's size for 10·n keys.

#include "code_interpreter/helpers/data_file.hpp"
#include "json/json.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace vesk;
using code_interpreter::helpers::DataTable;

struct CountingSink final : code_interpreter::sandbox::ByteSink {
  void write(std::string_view piece) override { bytes += piece.size(); }
  std::uint64_t bytes = 0;
};

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

json::Value one_record_of(std::int64_t keys) {
  json::Object record;
  for (std::int64_t i = 0; i < keys; ++i) record["key" + std::to_string(i)] = i;
  return json::Value(json::Array{json::Value(std::move(record))});
}

// Measuring the table and writing it, as a run does.
double csv_ms(const json::Value& records, std::uint64_t& bytes) {
  const double started = thread_cpu_ms();
  auto table = DataTable::plan(&records, std::numeric_limits<std::size_t>::max(),
                               std::numeric_limits<std::uint64_t>::max());
  CountingSink sink;
  table->write(sink);
  const double spent = thread_cpu_ms() - started;
  bytes = sink.bytes;
  return spent;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_CsvOfManyKeys(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const json::Value small = one_record_of(n);
  const json::Value large = one_record_of(10 * n);
  std::vector<double> small_ms;
  std::vector<double> large_ms;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    small_ms.push_back(csv_ms(small, bytes));
    large_ms.push_back(csv_ms(large, bytes));
  }
  const double ms_n = median(small_ms);
  const double ms_10n = median(large_ms);
  state.counters["ms_n"] = ms_n;
  state.counters["ms_10n"] = ms_10n;
  state.counters["ratio"] = ms_10n / ms_n;
  state.counters["x_linear"] = ms_10n / ms_n / 10;
  state.counters["bytes_10n"] = static_cast<double>(bytes);
}

BENCHMARK(BM_CsvOfManyKeys)->Arg(6'000)->Arg(60'000)->Iterations(7)->Unit(benchmark::kMillisecond);

}  // namespace
