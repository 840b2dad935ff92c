// Validation that takes the record's values out of a body it is handed: the same record
// (and the same errors) as validation that copies them, and, counted by replacing the
// program's operator new, no copy of the body's values on the way.

#include "fakes/counted_heap.hpp"
#include "record/dynamic_record.hpp"
#include "record/errors.hpp"
#include "record/record_type.hpp"
#include "record/typed_record.hpp"
#include "record/validate.hpp"
#include "record/value_arena.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace vesk::record {
namespace {

namespace heap = fakes::counted_heap;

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
    const std::size_t before = heap::held.load();
    const json::Value copy = input;
    return heap::held.load() - before;
  }();

  // Copying, validation holds the values twice.
  std::size_t before = heap::held.load();
  heap::peak = before;
  (void)validate(*body_type(), input);
  EXPECT_GT(heap::peak.load() - before, input_bytes);

  before = heap::held.load();
  heap::peak = before;
  const DynamicRecord record = validate(*body_type(), std::move(input));
  EXPECT_LT(heap::peak.load() - before, 64U << 10) << "of a body of " << input_bytes << " bytes";
  EXPECT_EQ(record.at("values").as_array().size(), 200'000U);
  EXPECT_EQ(record.at("rows").as_array().at(19'999).at("column"), 19'999);
}

struct Statement {
  std::string query;
  static const RecordType& record_type() {
    static const auto type = Record<Statement>("Statement").field(&Statement::query, "query").build();
    return *type;
  }
};

// A long text cannot leave the arena it was parsed into, so taking it into a
// typed record copies it; the arena's block for it goes then, and the text is
// held once, not twice, while the record is used.
TEST(TakeFromInput, ALongTextTakenIntoATypedRecordIsHeldOnce) {
  const std::string text(std::size_t{4} << 20, 'x');
  const std::string body = R"({"query":")" + text + R"("})";
  const std::size_t before = heap::held.load();
  auto [storage, arena] = ValueArena::make(json::value_budget(body.size()));
  DynamicRecord record = validate(Statement::record_type(), json::parse(body, storage));
  arena->seal();
  const std::size_t parsed = heap::held.load() - before;
  ASSERT_GE(parsed, text.size());

  Statement taken;
  take_into(record, taken);
  EXPECT_EQ(taken.query, text);
  EXPECT_LT(heap::held.load() - before, parsed + (std::size_t{64} << 10));
  EXPECT_LT(arena->held_bytes(), text.size());
}

}  // namespace
}  // namespace vesk::record
