// Throughput of the JSON text layer on an answer of realistic shape and size:
// about 1 MB of issue-like objects, as a listing route returns them.

#include "json/functions.hpp"
#include "json/json.hpp"
#include "json/value_budget.hpp"
#include "record/value_arena.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

using vesk::json::Array;
using vesk::json::Object;
using vesk::json::Value;

Value make_user(int id) {
  Object user;
  user["login"] = "user-" + std::to_string(id);
  user["id"] = id;
  user["nodeId"] = "MDQ6VXNlcj" + std::to_string(id * 7919);
  user["avatarUrl"] = "https://avatars.example.com/u/" + std::to_string(id) + "?v=4";
  user["htmlUrl"] = "https://example.com/user-" + std::to_string(id);
  user["type"] = "User";
  user["siteAdmin"] = false;
  return user;
}

// Keys are camelCase, as many services send them, so the snake_case pass has
// real work to do.
Value make_issue(int n) {
  Object issue;
  issue["id"] = 1'000'000 + n;
  issue["number"] = n;
  issue["title"] = "Crash when saving a draft with an attachment larger than 25 MB (#" +
                   std::to_string(n) + ")";
  issue["state"] = n % 3 == 0 ? "closed" : "open";
  issue["locked"] = false;
  issue["user"] = make_user(n % 97);
  Array labels;
  for (int l = 0; l < n % 4; ++l) {
    Object label;
    label["id"] = 5000 + l;
    label["name"] = l % 2 == 0 ? "bug" : "needs-triage";
    label["color"] = "d73a4a";
    label["isDefault"] = l == 0;
    labels.push_back(std::move(label));
  }
  issue["labels"] = std::move(labels);
  issue["assignee"] = n % 5 == 0 ? Value(make_user(n % 13)) : Value(nullptr);
  issue["comments"] = n % 17;
  issue["createdAt"] = "2024-03-1" + std::to_string(n % 10) + "T08:15:30Z";
  issue["updatedAt"] = "2024-04-0" + std::to_string(n % 10) + "T19:02:11Z";
  issue["closedAt"] = nullptr;
  issue["score"] = 0.5 + n * 0.001;
  issue["body"] =
      "Steps to reproduce:\n1. Open the editor\n2. Attach a file — größer als erlaubt 📎\n"
      "3. Press \"Save\"\n\nExpected: a clear error. Actual: the tab closes.";
  Object reactions;
  reactions["totalCount"] = n % 9;
  reactions["plusOne"] = n % 4;
  reactions["heart"] = n % 2;
  issue["reactions"] = std::move(reactions);
  return issue;
}

const Value& sample() {
  static const Value value = [] {
    Array issues;
    std::size_t size = 0;
    for (int n = 0; size < 1'000'000; ++n) {
      Value issue = make_issue(n);
      size += vesk::json::dump(issue).size() + 1;
      issues.push_back(std::move(issue));
    }
    return Value(std::move(issues));
  }();
  return value;
}

void BM_Dump(benchmark::State& state) {
  const Value& value = sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vesk::json::dump(value);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond);

// An MCP answer's text content: the literal of the value's text, written in one pass
// (arg 1) or dumped and then escaped as a string of its own, as it was (arg 0). The
// counter "held" is the bytes of text the way keeps at once besides the literal.
void BM_DumpQuoted(benchmark::State& state) {
  const Value& value = sample();
  const bool one_pass = state.range(0) != 0;
  std::size_t bytes = 0;
  std::size_t held = 0;
  for (auto _ : state) {
    std::string literal;
    if (one_pass) {
      literal.reserve(vesk::json::dump_size(value).quoted);
      vesk::json::append_dump_quoted(literal, value);
      held = 0;
    } else {
      const std::string text = vesk::json::dump(value);
      vesk::json::append_dump(literal, vesk::json::String(text));
      held = text.size() * 2;  // the text and the string value made of it
    }
    bytes = literal.size();
    benchmark::DoNotOptimize(literal);
  }
  state.counters["held"] = static_cast<double>(held);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpQuoted)->ArgName("one_pass")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DumpPythonSorted(benchmark::State& state) {
  const Value& value = sample();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vesk::json::dump_python(value, {.sort_keys = true});
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DumpPythonSorted)->Unit(benchmark::kMillisecond);

// A long text is read twice (its members counted, then placed); with `arena` its values
// go in one arena, as a value made and dropped within a request may take them.
void BM_Parse(benchmark::State& state) {
  const std::string text = vesk::json::dump(sample());
  const bool arena = state.range(0) != 0;
  for (auto _ : state) {
    boost::json::storage_ptr storage;
    if (arena) storage = vesk::record::ValueArena::make(vesk::json::value_budget(text.size())).storage;
    Value value = vesk::json::parse(text, storage);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->ArgName("arena")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Every answer passes through this before it is written.
void BM_ConvertKeysToSnakeCase(benchmark::State& state) {
  const Value& value = sample();
  const std::size_t bytes = vesk::json::dump(value).size();
  for (auto _ : state) {
    Value converted = vesk::json::convert_keys_to_snake_case(value);
    benchmark::DoNotOptimize(converted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ConvertKeysToSnakeCase)->Unit(benchmark::kMillisecond);

}  // namespace
