#include "ordered_json.hpp"
#include "record/errors.hpp"
#include "record/schema.hpp"
#include "record/typed_record.hpp"
#include "sample_records.hpp"

#include <gtest/gtest.h>

namespace vesk::record {
namespace {

using samples::BaseRequest;
using samples::Owner;
using samples::Priority;
using samples::SearchRequest;
using testing::J;
using testing::ordered;

// SearchRequest described with descriptors only, as a record made at run time would be.
RecordTypePtr run_time_search_request() {
  return RecordBuilder("SearchRequest")
      .description("Search request.")
      .base(BaseRequest::record_type().shared_from_this())
      .field("query", Type::str(), {.description = "Search text.", .min_length = 1, .max_length = 20})
      .field("page_size", Type::optional(Type::integer()), {.default_value = 30, .ge = 1, .le = 100})
      .field("labels", Type::list(Type::str()),
             {.default_factory = [] { return json::Value(json::Array()); }, .max_length = 3})
      .field("owner", Type::record(Owner::record_type().shared_from_this()))
      .field("priority", Type::optional(Type::enumeration(describe_enum(Priority{}).type())), {.default_value = nullptr})
      .field("weights", Type::map(Type::str(), Type::number()), {.default_value = json::Object()})
      .field("threshold", Type::number(), {.default_value = 0.5, .gt = 0, .lt = 1})
      .field("archived", Type::boolean(), {.default_value = false})
      .build();
}

std::string outcome(const RecordType& type, const char* body) {
  try {
    return ordered(validate(type, J(body)).to_json());
  } catch (const ValidationError& e) {
    return ordered(e.errors_json());
  }
}

TEST(RunTimeRecordTest, ValidatesAndDescribesLikeTheDeclaredOne) {
  const RecordTypePtr dynamic = run_time_search_request();
  const RecordType& declared = SearchRequest::record_type();
  EXPECT_EQ(ordered(json_schema(*dynamic)), ordered(json_schema(declared)));
  EXPECT_FALSE(dynamic->is_bound());
  EXPECT_TRUE(declared.is_bound());
  EXPECT_TRUE(dynamic->derives_from(BaseRequest::record_type()));

  const char* kBodies[] = {
      R"({"query": "q", "owner": {"login": "a"}})",
      R"({"query": "q", "owner": {"login": "a", "id": "7"}, "page_size": null, "priority": "high",
          "weights": {"x": 2}, "response_filters": [{"type": "number", "field_name": "n", "value": 3}]})",
      R"({"query": "", "owner": {}, "labels": [1], "threshold": 0, "priority": "HIGH",
          "response_filters": [{"type": "nope"}]})",
  };
  for (const char* body : kBodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(outcome(*dynamic, body), outcome(declared, body));
  }
  // A typed record can be filled from the run-time one's values.
  const auto typed = decode<SearchRequest>(validate(*dynamic, J(kBodies[1])));
  EXPECT_EQ(typed.priority, Priority::kHigh);
  EXPECT_EQ(typed.owner.id, 7);
}

TEST(RunTimeRecordTest, SeveralBasesOrderFieldsLikeClassInheritance) {
  int shared_checks = 0;
  const auto common = RecordBuilder("Common")
                          .field("response_fields", Type::optional(Type::list(Type::str())), {.default_value = nullptr})
                          .validator({.after = [&shared_checks](json::Object&) { ++shared_checks; }})
                          .build();
  const auto paging = RecordBuilder("Paging").base(common).field("per_page", Type::integer(), {.default_value = 30}).build();
  const auto repository = RecordBuilder("Repository").base(common).field("owner", Type::str()).field("repo", Type::str()).build();
  const auto listing = RecordBuilder("Listing")
                           .base(paging)
                           .base(repository)
                           .field("state", Type::str(), {.default_value = "open"})
                           .field("per_page", Type::integer(), {.default_value = 50})  // replaces in place
                           .build();
  std::vector<std::string> names;
  for (const auto& f : listing->fields()) names.push_back(f.name());
  EXPECT_EQ(names, (std::vector<std::string>{"response_fields", "owner", "repo", "per_page", "state"}));
  EXPECT_EQ(listing->field("per_page")->make_default(), json::Value(50));

  (void)validate(*listing, J(R"({"owner": "o", "repo": "r"})"));
  EXPECT_EQ(shared_checks, 1);
}

struct Draft {
  std::string subject;
  std::optional<InputFile> attachment;
  static const RecordType& record_type() {
    static const auto type = Record<Draft>("Draft")
                                 .field(&Draft::subject, "subject")
                                 .field(&Draft::attachment, "attachment", {.default_value = nullptr})
                                 .build();
    return *type;
  }
};

TEST(RunTimeRecordTest, CopyWithoutSomeFieldsStillFillsTheTypedRecord) {
  // A copy that keeps every field but the optional file, as a tool's argument record does.
  RecordBuilder builder("DraftMcpFiltered");
  for (const auto& f : Draft::record_type().fields()) {
    if (!f.type().any_of([](const Type& t) { return t.kind() == Kind::kInputFile; })) builder.field(f);
  }
  const auto filtered = builder.build();
  const Draft draft = decode<Draft>(validate(*filtered, J(R"({"subject": "hi", "attachment": "x"})")));
  EXPECT_EQ(draft.subject, "hi");
  EXPECT_FALSE(draft.attachment.has_value());
}

}  // namespace
}  // namespace vesk::record
