// Validation speed of a typical request body (records/s): the typed path (validate and
// fill the struct), the run-time path (validated JSON values only), a body with errors,
// and writing a record's JSON Schema as the route catalogue does.

#include "json/json.hpp"
#include "record/errors.hpp"
#include "record/schema.hpp"
#include "record/typed_record.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace vesk;

struct TextFilter {
  std::string type = "string";
  std::string field_name;
  std::optional<std::string> root;
  std::string value;
  std::optional<bool> ignore_case = true;
  static const record::RecordType& record_type() {
    static const auto type = record::Record<TextFilter>("TextFilter")
                                 .field(&TextFilter::type, "type", {.default_value = "string", .type = record::Type::literal({"string"})})
                                 .field(&TextFilter::field_name, "field_name")
                                 .field(&TextFilter::root, "root", {.default_value = nullptr})
                                 .field(&TextFilter::value, "value")
                                 .field(&TextFilter::ignore_case, "ignore_case", {.default_value = true})
                                 .build();
    return *type;
  }
};

struct ListFilter {
  std::string type = "string_list";
  std::string field_name;
  std::optional<std::string> root;
  std::vector<std::string> values;
  static const record::RecordType& record_type() {
    static const auto type =
        record::Record<ListFilter>("ListFilter")
            .field(&ListFilter::type, "type", {.default_value = "string_list", .type = record::Type::literal({"string_list"})})
            .field(&ListFilter::field_name, "field_name")
            .field(&ListFilter::root, "root", {.default_value = nullptr})
            .field(&ListFilter::values, "values", {.default_factory = [] { return json::Value(json::Array()); }})
            .build();
    return *type;
  }
};

struct Filter {
  std::variant<TextFilter, ListFilter> root;
  static const record::RecordType& record_type() {
    static const auto type = record::Record<Filter>("Filter").root(&Filter::root, {.discriminator = "type"}).build();
    return *type;
  }
};

struct ListIssuesRequest {
  std::optional<std::vector<std::string>> response_fields;
  std::optional<std::vector<Filter>> response_filters;
  std::string owner;
  std::string repo;
  std::optional<std::int64_t> per_page = 30;
  std::optional<std::string> cursor;
  std::optional<bool> from_last = false;
  std::optional<std::string> state;
  std::vector<std::string> labels;
  std::optional<std::string> since;
  static const record::RecordType& record_type() {
    static const auto type =
        record::Record<ListIssuesRequest>("ListIssuesRequest")
            .description("Request model for listing issues.")
            .field(&ListIssuesRequest::response_fields, "response_fields", {.default_value = nullptr})
            .field(&ListIssuesRequest::response_filters, "response_filters", {.default_value = nullptr})
            .field(&ListIssuesRequest::owner, "owner", {.description = "Owner of the repository"})
            .field(&ListIssuesRequest::repo, "repo", {.description = "Name of the repository"})
            .field(&ListIssuesRequest::per_page, "per_page", {.default_value = 30, .ge = 1, .le = 100})
            .field(&ListIssuesRequest::cursor, "cursor", {.default_value = nullptr})
            .field(&ListIssuesRequest::from_last, "from_last", {.default_value = false})
            .field(&ListIssuesRequest::state, "state", {.default_value = nullptr})
            .field(&ListIssuesRequest::labels, "labels", {.default_factory = [] { return json::Value(json::Array()); }})
            .field(&ListIssuesRequest::since, "since", {.default_value = nullptr})
            .build();
    return *type;
  }
};

const json::Value& typical_body() {
  static const json::Value body = json::parse(R"({
    "owner": "octo-org", "repo": "octo-repo", "per_page": 50, "cursor": "Y3Vyc29yOnYyOpK5",
    "state": "open", "labels": ["bug", "help wanted", "p1"], "since": "2024-01-01T00:00:00Z",
    "response_fields": ["id", "title", "user.login"],
    "response_filters": [
      {"type": "string_list", "field_name": "state", "values": ["open", "in_progress"]},
      {"type": "string", "root": "labels", "field_name": "name", "value": "bug", "ignore_case": false}
    ]
  })");
  return body;
}

void BM_ValidateTyped(benchmark::State& state) {
  const json::Value& body = typical_body();
  for (auto _ : state) {
    auto request = record::from_json<ListIssuesRequest>(body);
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateTyped);

void BM_ValidateRunTime(benchmark::State& state) {
  const json::Value& body = typical_body();
  const record::RecordType& type = ListIssuesRequest::record_type();
  for (auto _ : state) {
    auto record = record::validate(type, body);
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateRunTime);

void BM_ValidateWithErrors(benchmark::State& state) {
  const json::Value body = json::parse(R"({"owner": 1, "per_page": 0, "labels": [1, 2],
    "response_filters": [{"type": "nope"}, {"type": "string"}]})");
  const record::RecordType& type = ListIssuesRequest::record_type();
  for (auto _ : state) {
    try {
      (void)record::validate(type, body);
    } catch (const record::ValidationError& e) {
      benchmark::DoNotOptimize(e.errors().size());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateWithErrors);

void BM_JsonSchema(benchmark::State& state) {
  const record::RecordType& type = ListIssuesRequest::record_type();
  for (auto _ : state) {
    auto schema = record::json_schema(type);
    benchmark::DoNotOptimize(schema);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonSchema);

}  // namespace
