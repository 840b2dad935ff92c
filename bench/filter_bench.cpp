// Answer post-processing over an answer of 100 000 items (items/s): regular filters, a
// root filter thinning an array inside every item, a date range, field selection, and
// filters then fields as the answer wrapper runs them. Also the validation of a request
// body carrying both settings (records/s) through the real filter records.
//
// Each post-processing case is compared with the same work done by a plain Python loop
// (bench/peer/filter_peer.py, one process kept for the whole run). The two take turns,
// five rounds per case: in each, the Python loop's median of three runs, then ours; the
// Python loop's time moves from minute to minute (its collector, the machine's memory
// traffic), and taking turns puts both sides in the same minutes. Counters: "python_ms"
// and "ms_median" (the median of each side's rounds), "x_python" (the median of the
// rounds' ratios: how many times faster we are) and its lowest and highest round.
// Both sides time the post-processing call alone, in CPU time of the thread doing it, so
// a busy machine slows neither side's figure by descheduling it. Neither pays for freeing
// the answer,
// which a request frees whether or not it was filtered: the Python loop keeps its input
// alive, and here each run filters its own copy of the answer held in an arena that
// frees nothing item by item. Parsing the copy and freeing the result are not timed.
// Python's runs all walk one list that stays in memory; each copy here is walked once
// before it is timed, so that it is in the same state.

#include "filter/filter_items.hpp"
#include "filter/filters.hpp"
#include "handler/mcp/child_process.hpp"
#include "handler/model.hpp"
#include "json/functions.hpp"
#include "json/json.hpp"
#include "record/typed_record.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vesk;

// CPU time of the calling thread: the timed work runs on one thread.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadCpuClock, duration>;
  static time_point now() noexcept {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  }
};

constexpr std::int64_t kItems = 100000;

// The answer as the service sends it. The server reads an answer by parsing it, which
// places its parts in memory in the parser's order (keys and values as they come, each
// object's member table once the object is complete); the cases run on parsed copies,
// not on the tree built here, so their items lie in memory as a real answer's do.
const std::string& answer_text() {
  static const std::string text = [] {
    json::Array array;
    array.reserve(kItems);
    for (std::int64_t i = 0; i < kItems; ++i) {
      json::Object item;
      item["id"] = i;
      item["status"] = i % 3 == 0 ? "Open" : "closed";
      item["owner"] = json::Object{{"name", "user" + std::to_string(i % 1000)}, {"age", i % 90}};
      item["labels"] = json::Array{json::Object{{"name", "bug"}}, json::Object{{"name", "ui"}}};
      item["created_at"] = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) + "T10:00:00Z";
      array.push_back(std::move(item));
    }
    return json::dump(array);
  }();
  return text;
}

const json::Value& answer() {
  static const json::Value items = json::parse(answer_text());
  return items;
}

constexpr int kRounds = 5;
constexpr int kRunsPerRound = 3;

// The build writes the source tree's peer folder in, so the run works from any
// directory and from a build folder anywhere.
std::optional<std::filesystem::path> peer_script() {
  const std::filesystem::path candidate = std::filesystem::path(VESK_BENCH_PEER_DIR) / "filter_peer.py";
  if (std::filesystem::exists(candidate)) return candidate;
  return std::nullopt;
}

// The Python loop, started once and asked for one case at a time.
class PythonLoop {
 public:
  static PythonLoop& get() {
    static PythonLoop loop;
    return loop;
  }

  // Why there is no Python side, or empty.
  [[nodiscard]] const std::string& problem() const { return problem_; }

  // Its median milliseconds over kRunsPerRound runs of `python_case`, or nullopt.
  std::optional<double> time(const char* python_case) {
    if (!child_) return std::nullopt;
    if (!child_->write_line(python_case)) return fail("the Python reference stopped reading");
    const auto line = child_->read_line(std::chrono::minutes(5));
    std::istringstream fields(line.value_or(""));
    std::string name;
    double ms = 0;
    if (!(fields >> name >> ms) || name != python_case) {
      return fail("the Python reference failed: " + child_->finish(std::chrono::seconds(5)).err.substr(0, 300));
    }
    return ms;
  }

 private:
  PythonLoop() {
    const auto python = testing::find_on_path("python3");
    const auto script = peer_script();
    if (!python || !script) {
      problem_ = !python ? "python3 is not installed" : std::string(VESK_BENCH_PEER_DIR) + "/filter_peer.py not found";
      return;
    }
    // A Python side that ends early must not end the benchmark with it.
    std::signal(SIGPIPE, SIG_IGN);
    child_.emplace(std::vector<std::string>{*python, script->string(), "--serve", std::to_string(kRunsPerRound)});
  }

  std::optional<double> fail(std::string why) {
    problem_ = std::move(why);
    child_.reset();
    return std::nullopt;
  }

  std::optional<testing::ChildProcess> child_;
  std::string problem_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs kRounds rounds, each the Python loop's time for `python_case` and then
// kRunsPerRound of ours (`run_once` times one run of ours), and sets the counters.
template <class RunOnce>
void alternate_with_python(benchmark::State& state, const char* python_case, RunOnce run_once) {
  PythonLoop& python = PythonLoop::get();
  std::vector<double> ours_ms, python_ms, ratios;
  for (auto _ : state) {
    const std::optional<double> theirs = python.time(python_case);
    std::vector<double> runs;
    for (int i = 0; i < kRunsPerRound; ++i) {
      runs.push_back(std::chrono::duration<double, std::milli>(run_once()).count());
    }
    const double ours = median(std::move(runs));
    state.SetIterationTime(ours / 1000.0);
    ours_ms.push_back(ours);
    if (theirs) {
      python_ms.push_back(*theirs);
      ratios.push_back(*theirs / ours);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRunsPerRound * kItems);
  state.counters["ms_median"] = median(ours_ms);
  if (!python.problem().empty()) state.SetLabel("no Python reference: " + python.problem());
  if (ratios.size() != ours_ms.size()) return;
  state.counters["python_ms"] = median(python_ms);
  state.counters["x_python"] = median(ratios);
  state.counters["x_python_lowest"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["x_python_highest"] = *std::max_element(ratios.begin(), ratios.end());
}

std::vector<filter::CustomFieldFilter> filters(const char* json_text) {
  std::vector<filter::CustomFieldFilter> out;
  const json::Value parsed = json::parse(json_text);
  for (const auto& element : parsed.as_array()) out.push_back(record::from_json<filter::CustomFieldFilter>(element));
  return out;
}

// Reads every value and key of `value`: a copy just written lies in the caches as
// changed lines still to be written back, which the Python list, made once and walked by
// the earlier runs, does not.
std::size_t walk(const json::Value& value) {
  std::size_t seen = 1;
  if (const json::Object* object = value.if_object()) {
    for (const auto& member : *object) seen += member.key().size() + walk(member.value());
  } else if (const json::Array* array = value.if_array()) {
    for (const json::Value& element : *array) seen += walk(element);
  } else if (const json::String* text = value.if_string()) {
    seen += text->size();
  }
  return seen;
}

// Times `work` on a copy of the answer of its own, parsed into an arena and walked once.
template <class Work>
void run_on_copies(benchmark::State& state, const char* python_case, Work work) {
  alternate_with_python(state, python_case, [&work] {
    auto arena = std::make_unique<boost::json::monotonic_resource>();
    json::Value items = json::parse(answer_text(), boost::json::storage_ptr(arena.get()));
    benchmark::DoNotOptimize(walk(items));
    const auto start = ThreadCpuClock::now();
    json::Value result = work(std::move(items));
    const auto elapsed = ThreadCpuClock::now() - start;
    benchmark::DoNotOptimize(result);
    return elapsed;
  });
}

void run_filters(benchmark::State& state, const char* python_case, const char* filters_json) {
  const auto chosen = filters(filters_json);
  run_on_copies(state, python_case, [&chosen](json::Value items) {
    return filter::filter_items_by_custom_fields(std::move(items), chosen);
  });
}

void BM_RegularFilters(benchmark::State& state) {
  run_filters(state, "regular_filters",
              R"([{"type": "string_list", "field_name": "status", "values": ["open", "pending"]},
                  {"type": "number_range", "field_name": "owner.age", "from_value": 18, "to_value": 65}])");
}
BENCHMARK(BM_RegularFilters)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_RootFilter(benchmark::State& state) {
  run_filters(state, "root_filter", R"([{"type": "string", "root": "labels", "field_name": "name", "value": "BUG"}])");
}
BENCHMARK(BM_RootFilter)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_DateRangeFilter(benchmark::State& state) {
  run_filters(state, "date_range_filter",
              R"([{"type": "date_range", "field_name": "created_at",
                   "from_date": "2024-03-01", "to_date": "2024-06-30T23:59:59Z"}])");
}
BENCHMARK(BM_DateRangeFilter)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_FieldSelection(benchmark::State& state) {
  const std::vector<std::string> fields{"id", "owner.name", "labels.name"};
  const json::Value& items = answer();
  alternate_with_python(state, "field_selection", [&] {
    const auto start = ThreadCpuClock::now();
    json::Value selected = json::filter_json(items, fields);
    const auto elapsed = ThreadCpuClock::now() - start;
    benchmark::DoNotOptimize(selected);
    return elapsed;
  });
}
BENCHMARK(BM_FieldSelection)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_FiltersThenFields(benchmark::State& state) {
  const auto chosen = filters(R"([{"type": "string", "field_name": "status", "value": "open"},
                                  {"type": "string", "root": "labels", "field_name": "name", "value": "bug"}])");
  const std::vector<std::string> fields{"id", "labels"};
  run_on_copies(state, "filters_then_fields", [&](json::Value items) {
    return json::filter_json(filter::filter_items_by_custom_fields(std::move(items), chosen), fields);
  });
}
BENCHMARK(BM_FiltersThenFields)->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseManualTime();

struct ListIssuesRequest : handler::BaseRequestModel {
  std::string owner;
  std::string repo;
  std::optional<std::int64_t> per_page = 30;
  static const record::RecordType& record_type() {
    static const auto type = record::Record<ListIssuesRequest>("ListIssuesRequest")
                                 .base<handler::BaseRequestModel>()
                                 .field(&ListIssuesRequest::owner, "owner")
                                 .field(&ListIssuesRequest::repo, "repo")
                                 .field(&ListIssuesRequest::per_page, "per_page", {.default_value = 30})
                                 .build();
    return *type;
  }
};

void BM_ValidateRequestWithFilters(benchmark::State& state) {
  const json::Value body = json::parse(R"({
    "owner": "octo", "repo": "tools", "per_page": 50,
    "response_fields": ["id", "title", "user.login"],
    "response_filters": [
      {"type": "string_list", "field_name": "state", "values": ["open", "in_progress"]},
      {"type": "date_range", "root": "events", "field_name": "created_at", "from_date": "2024-01-01T00:00:00Z"}
    ]})");
  for (auto _ : state) {
    ListIssuesRequest request = record::from_json<ListIssuesRequest>(body);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateRequestWithFilters);

}  // namespace
