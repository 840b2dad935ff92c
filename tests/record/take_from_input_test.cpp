// Validation that takes the record's values out of a body it is handed: the same record
// (and the same errors) as validation that copies them, and, counted by replacing the
// program's operator new, no copy of the body's values on the way.

#include "record/dynamic_record.hpp"
#include "record/errors.hpp"
#include "record/record_type.hpp"
#include "record/validate.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> g_taken_held{0};
std::atomic<std::size_t> g_taken_peak{0};

void note_taken(void* p) {
  const std::size_t held = g_taken_held.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_taken_peak.load();
  while (held > peak && !g_taken_peak.compare_exchange_weak(peak, held)) {
  }
}

}  // namespace

void* operator new(std::size_t bytes) {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) throw std::bad_alloc();
  note_taken(p);
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_taken_held.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace vesk::record {
namespace {

RecordTypePtr body_type() {
  static const RecordTypePtr row = [] {
    RecordBuilder builder("Row");
    builder.field("id", Type::integer());
    builder.field("tags", Type::list(Type::str()), {.default_value = json::Array{}});
    return builder.build();
  }();
  static const RecordTypePtr type = [] {
    RecordBuilder builder("Body");
    builder.field("name", Type::str());
    builder.field("values", Type::list(Type::integer()));
    builder.field("rows", Type::list(Type::map(Type::str(), Type::any())), {.default_value = json::Array{}});
    builder.field("records", Type::list(Type::record(row)), {.default_value = json::Array{}});
    builder.field("either", Type::union_of({Type::integer(), Type::list(Type::str())}), {.default_value = 0});
    builder.field("counts", Type::map(Type::str(), Type::integer()), {.default_value = json::Object{}});
    return builder.build();
  }();
  return type;
}

std::string outcome(const json::Value& input, bool take) {
  try {
    const DynamicRecord record = take ? validate(*body_type(), json::Value(input)) : validate(*body_type(), input);
    return json::dump(record.to_json());
  } catch (const ValidationError& e) {
    return json::dump(e.errors_json());
  }
}

TEST(TakeFromInput, GivesTheRecordAndErrorsCopyingGives) {
  const char* const bodies[] = {
      R"({"name":"n","values":[1,"2",3.0],"rows":[{"a":1,"b":[true]}],"records":[{"id":"7","tags":["x"]},{"id":8}],
          "either":["a","b"],"counts":{"a":"5"}})",
      R"({"name":"n","values":[],"either":"12"})",
      R"({"name":5,"values":[1,"x",3],"records":[{"tags":[1]}],"either":{},"counts":{"a":[]}})",
      R"([1,2])",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const json::Value input = json::parse(body);
    EXPECT_EQ(outcome(input, true), outcome(input, false));
  }
}

TEST(TakeFromInput, AKeyedListOfNumbersAndRowsAreNotCopied) {
  json::Array values;
  for (int i = 0; i < 200'000; ++i) values.emplace_back(0);
  json::Array rows;
  for (int i = 0; i < 20'000; ++i) rows.emplace_back(json::Object{{"column", i}, {"text", "some text of a row"}});
  json::Value input = json::Object{{"name", "n"}, {"values", std::move(values)}, {"rows", std::move(rows)}};
  const std::size_t input_bytes = [&] {
    const std::size_t before = g_taken_held.load();
    const json::Value copy = input;
    return g_taken_held.load() - before;
  }();

  // Copying, validation holds the values twice.
  std::size_t before = g_taken_held.load();
  g_taken_peak = before;
  (void)validate(*body_type(), input);
  EXPECT_GT(g_taken_peak.load() - before, input_bytes);

  before = g_taken_held.load();
  g_taken_peak = before;
  const DynamicRecord record = validate(*body_type(), std::move(input));
  EXPECT_LT(g_taken_peak.load() - before, 64U << 10) << "of a body of " << input_bytes << " bytes";
  EXPECT_EQ(record.at("values").as_array().size(), 200'000U);
  EXPECT_EQ(record.at("rows").as_array().at(19'999).at("column"), 19'999);
}

}  // namespace
}  // namespace vesk::record
