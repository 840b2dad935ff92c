#include "google/requests/comments.hpp"

#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

namespace vesk::google::requests {
namespace {

using namespace std::chrono;

TEST(ValidateDateFormat, AcceptsTheIso8601FormsItReadsAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* utc;  // the instant it denotes (no zone: as UTC); null: refused
  };
  constexpr Case kCases[]{
      {"2022-01-01T00:00:00Z", "2022-01-01T00:00:00"},
      {"2022-01-01", "2022-01-01T00:00:00"},
      {"2022-01-01 10:00", "2022-01-01T10:00:00"},
      {"2022-01-01x10", "2022-01-01T10:00:00"},
      {"2022-01-01T10:30:15.123456789+07:00", "2022-01-01T03:30:15.123456"},
      {"2022-01-01T10:30:15,5Z", "2022-01-01T10:30:15.500000"},
      {"20220101T103000", "2022-01-01T10:30:00"},
      {"2022-W01-1", "2022-01-03T00:00:00"},
      {"2022W01", "2022-01-03T00:00:00"},
      {"2020-W53-5", "2021-01-01T00:00:00"},
      {"2024-02-29T23:59:59-00:00", "2024-02-29T23:59:59"},
      {"2022-01-01T10:00:00+05:30:30", "2022-01-01T04:29:30"},
      {"2022-01", nullptr},
      {"2022", nullptr},
      {"2022-001", nullptr},
      {"2022-01-01T", nullptr},
      {"2022-01-01T00:00:00z", nullptr},
      {"2022-02-29", nullptr},
      {"2022-01-01T23:59:60Z", nullptr},
      {"2022-01-01T24:00:00", nullptr},
      {"2022-01-01T10:00:00+24:00", nullptr},
      {"2022-1-1", nullptr},
      {" 2022-01-01T00:00:00Z", nullptr},
      {"2022-01-01T00:00:00Z ", nullptr},
      {"2022-01-01T10:00.5", nullptr},
      {"2022-01-01T10:00:00.", nullptr},
      {"2022-01-01T10:3000", nullptr},
      {"2022-W53", nullptr},
      {"2022-W01-8", nullptr},
      {"202201-01", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    if (c.utc == nullptr) {
      try {
        (void)validate_date_format(std::string(c.text));
        ADD_FAILURE() << "accepted";
      } catch (const record::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "Date must be in RFC 3339 format");
        EXPECT_THROW(std::rethrow_if_nested(e), client::DateTimeFormatError) << "the parser's error is the cause";
      }
      continue;
    }
    const auto parsed = validate_date_format(std::string(c.text));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(client::format_utc_naive(client::TimePoint(parsed->utc())), c.utc);
  }
  EXPECT_FALSE(validate_date_format(std::nullopt).has_value());
  EXPECT_FALSE(validate_date_format(std::string()).has_value());
}

struct RecordCase {
  const char* name;
  const char* body;
  const char* error;  // null: accepted
};

TEST(ListCommentsRequest, DefaultsBoundsAndTheDateCheck) {
  constexpr RecordCase kCases[]{
      {"only the document", R"({"document_id":"d"})", nullptr},
      {"smallest page", R"({"document_id":"d","page_size":1})", nullptr},
      {"largest page", R"({"document_id":"d","page_size":100})", nullptr},
      {"page too small", R"({"document_id":"d","page_size":0})", "greater than or equal to 1"},
      {"page too large", R"({"document_id":"d","page_size":101})", "less than or equal to 100"},
      {"no document", R"({})", "Field required"},
      {"start later than end is fine",
       R"({"document_id":"d","start_modified_time":"2023-01-01T00:00:00Z","end_modified_time":"2022-01-01"})",
       nullptr},
      {"both dates bad: the start is named",
       R"({"document_id":"d","start_modified_time":"2022-13-01","end_modified_time":"nope"})",
       "Invalid date format for start_modified_time: Date must be in RFC 3339 format"},
      {"bad end", R"({"document_id":"d","end_modified_time":"2022-01-01T"})",
       "Invalid date format for end_modified_time: Date must be in RFC 3339 format"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      (void)record::from_json<ListCommentsRequest>(json::parse(c.body));
      EXPECT_EQ(c.error, nullptr);
    } catch (const record::ValidationError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(json::dump(e.errors_json()).find(c.error), std::string::npos) << json::dump(e.errors_json());
    }
  }
  const auto request = record::from_json<ListCommentsRequest>(
      json::parse(R"({"document_id":"d","start_modified_time":"","end_modified_time":"2022-01-01 10:00"})"));
  EXPECT_EQ(request.page_size, 30);
  EXPECT_FALSE(request.page_token.has_value());
  EXPECT_FALSE(request.include_deleted.has_value());
  EXPECT_EQ(request.start_modified_time, "") << "kept as sent";
  EXPECT_EQ(request.end_modified_time, "2022-01-01 10:00") << "kept as sent";
  EXPECT_FALSE(record::from_json<ListCommentsRequest>(json::parse(R"({"document_id":"d","page_size":null})"))
                   .page_size.has_value());
}

TEST(CommentRequests, SchemaKeepsFieldOrderAndTheDescriptionsSpacing) {
  const json::Value schema = record::json_schema<ListCommentsRequest>();
  std::vector<std::string> names;
  for (const auto& property : schema.at("properties").as_object()) names.emplace_back(property.key());
  EXPECT_EQ(names, (std::vector<std::string>{"response_fields", "response_filters", "document_id", "page_size",
                                             "page_token", "include_deleted", "start_modified_time",
                                             "end_modified_time"}));
  EXPECT_EQ(schema.at("properties").at("page_size").at("description"),
            json::Value("The maximum number of replies to return per page.            Default value is 30.      "
                        "      Minimum value is 1.            Maximum value is 100."));
  EXPECT_EQ(schema.at("properties").at("start_modified_time").at("description"),
            json::Value("Filter the comments after when the last time the reply was modified             "
                        "(RFC 3339 date-time) example: 2022-01-01T00:00:00Z"));
  // The summary takes no filters, so a date in its body is not looked at.
  const auto summary = record::from_json<SummarizeCommentsRequest>(
      json::parse(R"({"document_id":"d","start_modified_time":"garbage"})"));
  EXPECT_EQ(summary.document_id, "d");
}

}  // namespace
}  // namespace vesk::google::requests
