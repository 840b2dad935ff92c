// What an execute request's data_source costs on its way from the body to the table
// written for the sandbox, counted by replacing the program's operator new: parsed once
// into the body's arena, then validated, handed to the route, given to the run and
// written out as CSV without another copy of its rows.

#include "code_interpreter/helpers/data_file.hpp"
#include "fakes/operator_new_forms.hpp"
#include "code_interpreter/routes/execute_code.hpp"
#include "code_interpreter/services/code_runner.hpp"
#include "handler/make_route.hpp"
#include "json/value_budget.hpp"
#include "record/validate.hpp"
#include "record/value_arena.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Counted on the test's own thread only: a logger's thread does not count.
struct Counts {
  bool on = false;
  std::size_t taken = 0;  // every allocation, freed or not
  // Since counting began; frees of what was taken before make it fall below zero.
  std::ptrdiff_t held = 0;
  std::ptrdiff_t peak = 0;
};
thread_local Counts t_counts;

}  // namespace

// Kept out of line, as is operator delete: inlined into a caller, either would let the
// compiler see malloc() and free() paired with the other form. (Unlike
// fakes/counted_heap.hpp, this counts the test's own thread only.)
[[gnu::noinline]] void* operator new(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  if (t_counts.on) {
    const std::size_t size = malloc_usable_size(p);
    t_counts.taken += size;
    t_counts.held += static_cast<std::ptrdiff_t>(size);
    t_counts.peak = std::max(t_counts.peak, t_counts.held);
  }
  return p;
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  if (t_counts.on) t_counts.held -= static_cast<std::ptrdiff_t>(malloc_usable_size(p));
  std::free(p);
}

[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace vesk::code_interpreter {
namespace {

// What one phase took from the heap, in all and at most at once.
struct Phase {
  std::size_t taken = 0;
  std::size_t peak = 0;
};

class Counting {
 public:
  Counting() { t_counts = Counts{.on = true}; }
  Phase end() {
    t_counts.on = false;
    return {t_counts.taken, static_cast<std::size_t>(t_counts.peak)};
  }
};

// The CSV as the sandbox would get it, only counted.
class CountingSink final : public sandbox::ByteSink {
 public:
  void write(std::string_view bytes) override {
    bytes_ += bytes.size();
    lines_ += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  }
  std::size_t bytes_ = 0;
  std::size_t lines_ = 0;
};

// Rows of a few short members: the densest data_source, where each byte of text
// becomes the most bytes of values.
std::string body_of(std::size_t rows) {
  std::string body = R"j({"code": "print(1)", "data_source": [)j";
  for (std::size_t i = 0; i < rows; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":)" + std::to_string(i % 1000) + R"(,"name":"ab","ok":true})";
  }
  body += "]}";
  return body;
}

TEST(DataSourceMemory, RowsAreParsedOnceAndNeverCopiedOnTheirWayToTheTable) {
  constexpr std::size_t kRows = 100'000;
  const std::string body = body_of(kRows);
  CountingSink sink;
  // As the route does: the request taken by value, its rows handed to the run.
  const handler::RouteHandlerPtr route = handler::make_route(
      "execute_code", "",
      [&sink](routes::ExecuteCodeRequest request) {
        const helpers::ExecuteCodeArgs args = services::CodeRunner::arguments_for(std::move(request));
        const auto table = helpers::DataTable::plan(args.data_source ? &*args.data_source : nullptr, 1'000, 64U << 20);
        if (table) table->write(sink);
        return json::Value(nullptr);
      },
      {handler::param("request")});

  // Parsed as the endpoint parses a body: into its own arena, within the value budget.
  Counting parsing;
  auto [storage, arena] = record::ValueArena::make(json::value_budget(body.size()));
  json::Value parsed = json::parse(body, storage);
  arena->lift_budget();
  const Phase parse = parsing.end();

  Counting rest;
  {
    handler::RouteArgs args;
    args.add("request", handler::ArgValue(record::validate(routes::ExecuteCodeRequest::record_type(), std::move(parsed))));
    arena->seal();
    (void)route->invoke(args);
  }
  const Phase validate_and_run = rest.end();

  EXPECT_EQ(sink.lines_, kRows + 1) << "the header and one line per row";
  // The values take a few times their text; a copy of them on the way (the typed
  // record copying its list out of the validated one, the run copying the rows, a
  // check decoding the whole request) would take as much again.
  EXPECT_LT(parse.taken, 8 * body.size()) << "of a body of " << body.size() << " bytes";
  EXPECT_LT(validate_and_run.taken, body.size() / 4)
      << "parsing took " << parse.taken << " bytes of a body of " << body.size();
  EXPECT_LT(parse.taken + validate_and_run.taken, 8 * body.size());
  RecordProperty("body_bytes", static_cast<int>(body.size()));
  RecordProperty("parse_bytes", static_cast<int>(parse.taken));
  RecordProperty("parse_peak", static_cast<int>(parse.peak));
  RecordProperty("arena_bytes", static_cast<int>(arena->held_bytes()));
  RecordProperty("validate_and_run_bytes", static_cast<int>(validate_and_run.taken));
  RecordProperty("validate_and_run_peak", static_cast<int>(validate_and_run.peak));
}

}  // namespace
}  // namespace vesk::code_interpreter
