// A validated record's values live in memory the record shares with whatever is taken
// from it; these tests hold that memory to its two promises: nothing taken out dangles
// once the record and its input are gone, and a record that lives long does not grow
// however often it is read or copied.

#include "fakes/process_status.hpp"
#include "ordered_json.hpp"
#include "record/dynamic_record.hpp"
#include "record/typed_record.hpp"
#include "record/validate.hpp"
#include "sample_records.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vesk::record {
namespace {

using samples::SearchRequest;
using testing::J;
using testing::ordered;

RecordTypePtr note_type() {
  return RecordBuilder("Note")
      .field("text", Type::str())
      .field("tags", Type::list(Type::str()), {.default_factory = [] { return json::Value(json::Array()); }})
      .field("meta", Type::map(Type::str(), Type::str()), {.default_value = json::Object()})
      .build();
}

TEST(DynamicRecordMemoryTest, ValuesTakenOutOutliveTheRecordAndItsInput) {
  // Texts longer than any in-place storage, so each lives in the record's memory.
  const std::string text(200, 'x');
  const std::string tag(100, 't');
  const auto type = note_type();
  const std::string body = R"({"meta": {"k": ")" + tag + R"("}, "text": ")" + text + R"(", "tags": [")" + tag + R"("]})";
  const std::string expected =
      ordered(J(R"({"text": ")" + text + R"(", "tags": [")" + tag + R"("], "meta": {"k": ")" + tag + R"("}})"));

  struct Case {
    const char* name;
    std::function<json::Value(DynamicRecord&)> take;  // keeps something; read back after
  };
  const std::vector<Case> cases = {
      {"a copy of the record", [](DynamicRecord& r) { return DynamicRecord(r).to_json(); }},
      {"the JSON form", [](DynamicRecord& r) { return r.to_json(); }},
      {"copies of its values", [](DynamicRecord& r) { return json::Value(r.values()); }},
      {"a copy of one field and of a list", [](DynamicRecord& r) {
         json::Object out;
         out["text"] = json::Value(r.at("text"));
         out["tags"] = json::Value(r.at("tags"));
         out["meta"] = json::Value(r.at("meta"));
         return json::Value(std::move(out));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::Value> kept;
    std::optional<DynamicRecord> copy;
    {
      std::optional<json::Value> input(J(body));
      std::optional<DynamicRecord> record(validate(*type, *input));
      input.reset();
      kept = c.take(*record);
      copy.emplace(*record);
      record.reset();
    }
    EXPECT_EQ(ordered(*kept), expected);
    EXPECT_EQ(ordered(copy->to_json()), expected);
  }
}

TEST(DynamicRecordMemoryTest, ACopyARecordCheckKeepsOutlivesTheValidation) {
  auto kept = std::make_shared<std::vector<json::Value>>();
  const auto type = RecordBuilder("Kept")
                        .field("text", Type::str())
                        .validator({.after = [kept](json::Object& values) { kept->emplace_back(values); }})
                        .build();
  const std::string text(300, 'k');
  const std::string body = R"({"text": ")" + text + R"("})";
  (void)validate(*type, J(body));
  EXPECT_TRUE(conforms(Type::record(type), J(body)));
  ASSERT_EQ(kept->size(), 2U);
  for (const auto& values : *kept) EXPECT_EQ(values.at("text").as_string(), text);
}

TEST(DynamicRecordMemoryTest, ALongLivedRecordReadAndCopiedManyTimesDoesNotGrow) {
  const auto type = note_type();
  const std::string text(4096, 'x');
  const DynamicRecord record = validate(*type, J(R"({"text": ")" + text + R"(", "tags": ["a", "b"]})"));
  const auto use = [&record] {
    const json::Value field = record.at("text");  // a copy keeps the record's memory
    const json::Value whole = record.to_json();
    const DynamicRecord copy = record;
    EXPECT_EQ(field.as_string().size() + whole.at("text").as_string().size() + copy.at("text").as_string().size(),
              3 * 4096U);
  };
  use();
  const std::size_t before = fakes::heap_bytes_in_use();
  for (int i = 0; i < 2000; ++i) use();
  // Each round copies ~12 KB; kept, 2000 rounds would hold ~24 MB.
  EXPECT_LT(fakes::heap_bytes_in_use(), before + 1024 * 1024);
}

TEST(DynamicRecordFieldsSetTest, TracksEveryFieldOfALongRecordByName) {
  RecordBuilder builder("Wide");
  for (int i = 0; i < 70; ++i) builder.field("f" + std::to_string(i), Type::optional(Type::integer()), {.default_value = nullptr});
  const auto wide = builder.build();
  const auto record = validate(*wide, J(R"({"f69": 2, "f3": 1, "f64": null})"));
  EXPECT_EQ(record.fields_set(), (std::vector<std::string>{"f3", "f64", "f69"}));
  for (const char* name : {"f3", "f64", "f69"}) EXPECT_TRUE(record.is_set(name)) << name;
  for (const char* name : {"f0", "f63", "f65", "f68", "nope"}) EXPECT_FALSE(record.is_set(name)) << name;

  // A record assembled from given values and names marks the same fields.
  const DynamicRecord assembled(wide, record.values(), std::vector<std::string>{"f69", "f3", "f64"});
  EXPECT_EQ(assembled.fields_set(), record.fields_set());
  EXPECT_THROW(DynamicRecord(wide, record.values(), std::vector<std::string>{"f70"}), std::invalid_argument);
}

TEST(DynamicRecordDecodeTest, FillsTheTypedRecordWhateverTheOrderOfTheValues) {
  // Values assembled by hand need not follow the field order, and may leave fields out.
  const json::Object values = J(R"({"owner": {"login": "o", "id": 7}, "labels": ["x"], "query": "q",
                                    "archived": true})")
                                  .as_object();
  const auto request =
      decode<SearchRequest>(DynamicRecord(SearchRequest::record_type().shared_from_this(), values, std::vector<std::string>{}));
  EXPECT_EQ(request.query, "q");
  EXPECT_EQ(request.owner.login, "o");
  EXPECT_EQ(request.owner.id, 7);
  EXPECT_EQ(request.labels, std::vector<std::string>{"x"});
  EXPECT_TRUE(request.archived);
  EXPECT_EQ(request.page_size, 30);
  EXPECT_EQ(request.threshold, 0.5);
}

}  // namespace
}  // namespace vesk::record
