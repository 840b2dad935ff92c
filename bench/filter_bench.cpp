// Answer post-processing over an answer of 100 000 items (items/s): regular filters, a
// root filter thinning an array inside every item, a date range, field selection, and
// filters then fields as the answer wrapper runs them. Also the validation of a request
// body carrying both settings (records/s) through the real filter records.

#include "common/filter/filter_items.hpp"
#include "common/filter/filters.hpp"
#include "handler/model.hpp"
#include "json/functions.hpp"
#include "json/json.hpp"
#include "record/typed_record.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace vesk;

constexpr std::int64_t kItems = 100000;

const json::Value& answer() {
  static const json::Value items = [] {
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
    return json::Value(std::move(array));
  }();
  return items;
}

std::vector<filter::CustomFieldFilter> filters(const char* json_text) {
  std::vector<filter::CustomFieldFilter> out;
  const json::Value parsed = json::parse(json_text);
  for (const auto& element : parsed.as_array()) out.push_back(record::from_json<filter::CustomFieldFilter>(element));
  return out;
}

void run_filters(benchmark::State& state, const std::vector<filter::CustomFieldFilter>& chosen) {
  for (auto _ : state) {
    state.PauseTiming();
    json::Value items = answer();
    state.ResumeTiming();
    json::Value kept = filter::filter_items_by_custom_fields(std::move(items), chosen);
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}

void BM_RegularFilters(benchmark::State& state) {
  run_filters(state, filters(R"([{"type": "string_list", "field_name": "status", "values": ["open", "pending"]},
                                 {"type": "number_range", "field_name": "owner.age", "from_value": 18, "to_value": 65}])"));
}
BENCHMARK(BM_RegularFilters)->Unit(benchmark::kMillisecond);

void BM_RootFilter(benchmark::State& state) {
  run_filters(state, filters(R"([{"type": "string", "root": "labels", "field_name": "name", "value": "BUG"}])"));
}
BENCHMARK(BM_RootFilter)->Unit(benchmark::kMillisecond);

void BM_DateRangeFilter(benchmark::State& state) {
  run_filters(state, filters(R"([{"type": "date_range", "field_name": "created_at",
                                  "from_date": "2024-03-01", "to_date": "2024-06-30T23:59:59Z"}])"));
}
BENCHMARK(BM_DateRangeFilter)->Unit(benchmark::kMillisecond);

void BM_FieldSelection(benchmark::State& state) {
  const std::vector<std::string> fields{"id", "owner.name", "labels.name"};
  for (auto _ : state) {
    json::Value selected = json::filter_json(answer(), fields);
    benchmark::DoNotOptimize(selected);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_FieldSelection)->Unit(benchmark::kMillisecond);

void BM_FiltersThenFields(benchmark::State& state) {
  const auto chosen = filters(R"([{"type": "string", "field_name": "status", "value": "open"},
                                  {"type": "string", "root": "labels", "field_name": "name", "value": "bug"}])");
  const std::vector<std::string> fields{"id", "labels"};
  for (auto _ : state) {
    state.PauseTiming();
    json::Value items = answer();
    state.ResumeTiming();
    json::Value kept = json::filter_json(filter::filter_items_by_custom_fields(std::move(items), chosen), fields);
    benchmark::DoNotOptimize(kept);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_FiltersThenFields)->Unit(benchmark::kMillisecond);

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
