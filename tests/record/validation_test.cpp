#include "ordered_json.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"
#include "record/validate.hpp"
#include "sample_records.hpp"

#include <gtest/gtest.h>

namespace vesk::record {
namespace {

using samples::Owner;
using samples::Priority;
using samples::SearchRequest;
using testing::J;
using testing::ordered;

// The errors a body gives, as the 422 answer lists them.
std::string errors_of(const RecordType& type, std::string_view body) {
  try {
    (void)validate(type, J(body));
  } catch (const ValidationError& e) {
    return ordered(e.errors_json());
  }
  return "valid";
}

TEST(ValidationTest, CollectsEveryErrorWithItsLocation) {
  struct Case {
    const char* name;
    const char* body;
    const char* errors;
  };
  const Case kCases[] = {
      {"missing required fields", R"({})",
       R"([{"type":"missing","loc":["query"],"msg":"Field required"},
           {"type":"missing","loc":["owner"],"msg":"Field required"}])"},
      {"wrong kinds and a nested location", R"({"query": 5, "owner": {"login": ""}})",
       R"([{"type":"string_type","loc":["query"],"msg":"Input should be a valid string"},
           {"type":"string_too_short","loc":["owner","login"],"msg":"String should have at least 1 character"}])"},
      {"integer bounds", R"({"query": "q", "owner": {"login": "a"}, "page_size": 0})",
       R"([{"type":"greater_than_equal","loc":["page_size"],"msg":"Input should be greater than or equal to 1"}])"},
      {"upper bound", R"({"query": "q", "owner": {"login": "a"}, "page_size": 101})",
       R"([{"type":"less_than_equal","loc":["page_size"],"msg":"Input should be less than or equal to 100"}])"},
      {"fractional integer", R"({"query": "q", "owner": {"login": "a"}, "page_size": 5.5})",
       R"([{"type":"int_from_float","loc":["page_size"],"msg":"Input should be a valid integer, got a number with a fractional part"}])"},
      {"list items by index", R"({"query": "q", "owner": {"login": "a"}, "labels": ["a", 1, "b", 2]})",
       R"([{"type":"string_type","loc":["labels",1],"msg":"Input should be a valid string"},
           {"type":"string_type","loc":["labels",3],"msg":"Input should be a valid string"}])"},
      {"list length", R"({"query": "q", "owner": {"login": "a"}, "labels": ["a", "b", "c", "d"]})",
       R"([{"type":"too_long","loc":["labels"],"msg":"List should have at most 3 items after validation, not 4"}])"},
      {"text length in characters", R"({"query": "ééééééééééééééééééééé", "owner": {"login": "a"}})",
       R"([{"type":"string_too_long","loc":["query"],"msg":"String should have at most 20 characters"}])"},
      {"enumeration", R"({"query": "q", "owner": {"login": "a"}, "priority": "medium"})",
       R"([{"type":"enum","loc":["priority"],"msg":"Input should be 'low' or 'high'"}])"},
      {"map values by key", R"({"query": "q", "owner": {"login": "a"}, "weights": {"a": 1, "b": "x"}})",
       R"([{"type":"float_parsing","loc":["weights","b"],"msg":"Input should be a valid number, unable to parse string as a number"}])"},
      {"map kind", R"({"query": "q", "owner": {"login": "a"}, "weights": []})",
       R"([{"type":"dict_type","loc":["weights"],"msg":"Input should be a valid dictionary"}])"},
      {"exclusive bounds of a float", R"({"query": "q", "owner": {"login": "a"}, "threshold": 1})",
       R"([{"type":"less_than","loc":["threshold"],"msg":"Input should be less than 1"}])"},
      {"unreadable boolean", R"({"query": "q", "owner": {"login": "a"}, "archived": "maybe"})",
       R"([{"type":"bool_parsing","loc":["archived"],"msg":"Input should be a valid boolean, unable to interpret input"}])"},
      {"nested record kind", R"({"query": "q", "owner": "bob"})",
       R"([{"type":"model_type","loc":["owner"],"msg":"Input should be a valid dictionary or instance of Owner"}])"},
      {"inherited optional list", R"({"query": "q", "owner": {"login": "a"}, "response_fields": "id"})",
       R"([{"type":"list_type","loc":["response_fields"],"msg":"Input should be a valid list"}])"},
      {"filter inside a list, under its tag", R"({"query": "q", "owner": {"login": "a"},
        "response_filters": [{"type": "string", "field_name": "a", "value": "x"}, {"type": "string", "field_name": "b"}]})",
       R"([{"type":"missing","loc":["response_filters",1,"string","value"],"msg":"Field required"}])"},
      {"body that is no object", R"([1, 2])",
       R"([{"type":"model_type","loc":[],"msg":"Input should be a valid dictionary or instance of SearchRequest"}])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errors_of(SearchRequest::record_type(), c.body), ordered(c.errors));
  }
}

TEST(ValidationTest, ErrorMessageSummarisesWithoutQuotingInput) {
  try {
    (void)validate(SearchRequest::record_type(), J(R"({"query": "secret-token-value", "page_size": 0})"));
    FAIL() << "expected a validation error";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.status_code(), 422);
    EXPECT_EQ(e.message(),
              "2 validation errors for SearchRequest\n"
              "page_size\n  Input should be greater than or equal to 1 [type=greater_than_equal]\n"
              "owner\n  Field required [type=missing]");
    EXPECT_EQ(e.message().find("secret-token-value"), std::string::npos);
  }
}

TEST(ValidationTest, ConvertsOnlyWhereTheUsualLaxRulesDo) {
  struct Case {
    const char* name;
    Type type;
    const char* input;
    const char* output;  // null when the input is refused
    const char* error_type;
  };
  const Case kCases[] = {
      {"int from integral float", Type::integer(), "5.0", "5", nullptr},
      {"int from text with spaces and sign", Type::integer(), "\" +7 \"", "7", nullptr},
      {"int from decimal text", Type::integer(), "\"5.5\"", nullptr, "int_parsing"},
      {"int from bool", Type::integer(), "true", nullptr, "int_type"},
      {"int beyond 64 bits", Type::integer(), "18446744073709551615", nullptr, "int_parsing_size"},
      {"int from huge float", Type::integer(), "1e30", nullptr, "int_parsing_size"},
      {"float from int", Type::number(), "5", "5.0", nullptr},
      {"float from text", Type::number(), "\"2.5\"", "2.5", nullptr},
      {"float from infinite text", Type::number(), "\"inf\"", nullptr, "finite_number"},
      {"float from bool", Type::number(), "false", nullptr, "float_type"},
      {"bool from 1", Type::boolean(), "1", "true", nullptr},
      {"bool from word", Type::boolean(), "\"OFF\"", "false", nullptr},
      {"bool from 2", Type::boolean(), "2", nullptr, "bool_parsing"},
      {"bool from null", Type::boolean(), "null", nullptr, "bool_type"},
      {"text from number", Type::str(), "5", nullptr, "string_type"},
      {"bytes from text", Type::bytes(), "\"abc\"", "\"abc\"", nullptr},
      {"null only", Type::null(), "0", nullptr, "none_required"},
      {"any passes all", Type::any(), "{\"a\": [1]}", "{\"a\":[1]}", nullptr},
      {"bare list", Type::list(), "[1, \"a\"]", "[1,\"a\"]", nullptr},
      {"tuple positions", Type::tuple({Type::integer(), Type::str()}), "[\"3\", \"x\"]", "[3,\"x\"]", nullptr},
      {"tuple too short", Type::tuple({Type::integer(), Type::str()}), "[3]", nullptr, "missing"},
      {"tuple too long", Type::tuple({Type::integer()}), "[3, 4]", nullptr, "too_long"},
      {"literal", Type::literal({"a", "b"}), "\"c\"", nullptr, "literal_error"},
      {"literal text is not a number", Type::literal({1}), "\"1\"", nullptr, "literal_error"},
      {"optional takes null", Type::optional(Type::integer()), "null", "null", nullptr},
      {"file from JSON", Type::input_file(), "\"data\"", nullptr, "value_error"},
      {"opaque class", Type::opaque("Request"), "{}", nullptr, "is_instance_of"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.output != nullptr) {
      EXPECT_EQ(ordered(validate_value(c.type, J(c.input))), c.output);
    } else {
      try {
        (void)validate_value(c.type, J(c.input));
        ADD_FAILURE() << "accepted";
      } catch (const ValidationError& e) {
        ASSERT_FALSE(e.errors().empty());
        EXPECT_EQ(e.errors().front().type, c.error_type);
      }
    }
  }
}

TEST(ValidationTest, BoundsAcceptTheirEdgesAndApplyOnlyToNonNullValues) {
  const auto type = RecordBuilder("Bounded")
                        .field("inclusive", Type::optional(Type::integer()), {.default_value = 30, .ge = 1, .le = 100})
                        .field("exclusive", Type::number(), {.default_value = 0.5, .gt = 0, .lt = 1})
                        .field("name", Type::str(), {.default_value = "x", .min_length = 1, .max_length = 2})
                        .build();
  struct Case {
    const char* body;
    bool valid;
  };
  const Case kCases[] = {
      {R"({"inclusive": 1})", true},     {R"({"inclusive": 100})", true}, {R"({"inclusive": 0})", false},
      {R"({"inclusive": 101})", false},  {R"({"inclusive": null})", true}, {R"({"exclusive": 0.001})", true},
      {R"({"exclusive": 0})", false},    {R"({"exclusive": 1.0})", false}, {R"({"name": "ab"})", true},
      {R"({"name": ""})", false},        {R"({"name": "abc"})", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(errors_of(*type, c.body) == "valid", c.valid);
  }
}

TEST(ValidationTest, ExplicitNullIsTellableFromAbsent) {
  const auto absent = validate(SearchRequest::record_type(), J(R"({"query": "q", "owner": {"login": "a"}})"));
  EXPECT_EQ(absent.at("page_size"), json::Value(30));
  EXPECT_FALSE(absent.is_set("page_size"));
  EXPECT_EQ(decode<SearchRequest>(absent).page_size, 30);

  const auto null = validate(SearchRequest::record_type(),
                             J(R"({"query": "q", "owner": {"login": "a"}, "page_size": null})"));
  EXPECT_TRUE(null.at("page_size").is_null());
  EXPECT_TRUE(null.is_set("page_size"));
  EXPECT_FALSE(decode<SearchRequest>(null).page_size.has_value());
  EXPECT_EQ(null.fields_set(), (std::vector<std::string>{"query", "page_size", "owner"}));
}

TEST(ValidationTest, ValuesHoldEveryFieldInOrderWithDefaultsInTheirTypesForm) {
  const auto record = validate(SearchRequest::record_type(), J(R"({"owner": {"login": "a"}, "query": "q"})"));
  EXPECT_EQ(ordered(record.to_json()),
            ordered(R"({"response_fields": null, "response_filters": null, "query": "q", "page_size": 30,
                        "labels": [], "owner": {"login": "a", "id": null}, "priority": null, "weights": {},
                        "threshold": 0.5, "archived": false})"));
}

TEST(ValidationTest, DefaultFactoryGivesAFreshValuePerRecordAndOnlyWhenAbsent) {
  int calls = 0;
  const auto type = RecordBuilder("Bag")
                        .field("items", Type::list(Type::str()), {.default_factory = [&calls] {
                                                                     ++calls;
                                                                     return json::Value(json::Array{"seed"});
                                                                   }})
                        .build();
  auto first = validate(*type, J("{}"));
  auto second = validate(*type, J("{}"));
  (void)validate(*type, J(R"({"items": ["given"]})"));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(first.at("items"), J(R"(["seed"])"));
  EXPECT_NE(&first.at("items").as_array(), &second.at("items").as_array());
}

TEST(ValidationTest, FieldAndRecordChecksRunInTheirModesAndReportValueErrors) {
  std::vector<std::string> seen;
  const auto type =
      RecordBuilder("Window")
          .field("since", Type::optional(Type::str()),
                 {.default_value = nullptr,
                  .validators = {before([&seen](json::Value& raw) { seen.push_back("before " + ordered(raw)); }),
                                 after([](json::Value& v) {
                                   if (v.is_string() && v.get_string() == "today") v = "2024-01-01";
                                   if (v.is_string() && v.get_string() == "bad") {
                                     throw ValueError("Date must be in ISO 8601 format");
                                   }
                                 })}})
          .field("count", Type::integer())
          .validator({.mode = RecordValidator::Mode::kAfter,
                      .after = [&seen](json::Object& values) {
                        seen.push_back("record");
                        if (values.at("count").as_int64() > 10) {
                          throw ValueError("Invalid date format for since: too many");
                        }
                      }})
          .build();

  EXPECT_EQ(validate(*type, J(R"({"since": "today", "count": 1})")).at("since"), json::Value("2024-01-01"));
  EXPECT_EQ(seen, (std::vector<std::string>{"before \"today\"", "record"}));

  seen.clear();
  // A field error keeps the record check from running.
  EXPECT_EQ(errors_of(*type, R"({"since": "bad", "count": "x"})"),
            ordered(R"([{"type":"value_error","loc":["since"],"msg":"Value error, Date must be in ISO 8601 format"},
                        {"type":"int_parsing","loc":["count"],"msg":"Input should be a valid integer, unable to parse string as an integer"}])"));
  EXPECT_EQ(seen, (std::vector<std::string>{"before \"bad\""}));

  try {
    (void)validate(*type, J(R"({"count": 11})"));
    FAIL() << "expected a validation error";
  } catch (const ValidationError& e) {
    EXPECT_EQ(e.message(),
              "1 validation error for Window\n  Value error, Invalid date format for since: too many [type=value_error]");
  }
}

TEST(ValidationTest, NestedRecordCheckReportsAtTheNestedLocation) {
  const auto inner = RecordBuilder("Range")
                         .field("low", Type::integer())
                         .field("high", Type::integer())
                         .validator({.after = [](json::Object& v) {
                           if (v.at("low").as_int64() > v.at("high").as_int64()) throw ValueError("low above high");
                         }})
                         .build();
  const auto outer = RecordBuilder("Query").field("ranges", Type::list(Type::record(inner))).build();
  EXPECT_EQ(errors_of(*outer, R"({"ranges": [{"low": 1, "high": 2}, {"low": 3, "high": 2}]})"),
            ordered(R"([{"type":"value_error","loc":["ranges",1],"msg":"Value error, low above high"}])"));
}

struct Upload {
  std::string title;
  std::optional<InputFile> file;
  std::vector<InputFile> attachments;
  static const RecordType& record_type() {
    static const auto type = Record<Upload>("Upload")
                                 .field(&Upload::title, "title")
                                 .field(&Upload::file, "file", {.default_value = nullptr})
                                 .field(&Upload::attachments, "attachments",
                                        {.default_factory = [] { return json::Value(json::Array()); }})
                                 .build();
    return *type;
  }
};

TEST(ValidationTest, FormFilesFillFileFieldsAndShareTheirStream) {
  auto stream = std::make_shared<FileStream>("abc");
  const FileParts parts = {
      {"file", InputFile(stream, "a.txt", 3, {{"Content-Type", "text/plain"}})},
      {"attachments", InputFile(std::make_shared<FileStream>("1"), "1.bin")},
      {"attachments", InputFile(std::make_shared<FileStream>("2"), "2.bin")},
  };
  const auto record = validate(Upload::record_type(), J(R"({"title": "t"})"), &parts);
  EXPECT_EQ(ordered(record.at("file")), ordered(R"({"filename":"a.txt","content_type":"text/plain","size":3})"));
  EXPECT_TRUE(record.is_set("attachments"));

  const Upload upload = decode<Upload>(record);
  ASSERT_TRUE(upload.file.has_value());
  EXPECT_EQ(upload.file->content_type(), "text/plain");
  ASSERT_EQ(upload.attachments.size(), 2u);
  EXPECT_EQ(upload.attachments[1].filename(), "2.bin");
  EXPECT_EQ(upload.file->file().read(1), "a");
  EXPECT_EQ(stream->tell(), 1u);  // one stream, one position

  // JSON cannot carry a file: a non-null value is refused, null leaves the field empty.
  EXPECT_EQ(errors_of(Upload::record_type(), R"({"title": "t", "file": "abc"})"),
            ordered(R"([{"type":"value_error","loc":["file"],"msg":"Value error, Expected UploadFile, got str"}])"));
  EXPECT_FALSE(from_json<Upload>(J(R"({"title": "t", "file": null})")).file.has_value());
}

}  // namespace
}  // namespace vesk::record
