// The two Cursor request records, and the reading of usage dates into epoch
// milliseconds.

#include "cursor_analytics/routes/analytics.hpp"

#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vesk::cursor_analytics::routes {
namespace {

constexpr std::int64_t kJan1 = 1609459200000;  // 2021-01-01T00:00:00Z
constexpr std::int64_t kHour = 3'600'000;

// The one error of a refused body: (location, message).
std::pair<std::string, std::string> refusal(const record::RecordType& type, const char* body) {
  try {
    (void)record::validate(type, json::parse(body));
  } catch (const record::ValidationError& e) {
    EXPECT_EQ(e.errors().size(), 1U) << body;
    const auto& error = e.errors().front();
    std::string loc;
    for (const auto& item : error.loc) {
      if (const auto* name = std::get_if<std::string>(&item)) loc += (loc.empty() ? "" : ".") + *name;
    }
    return {loc, error.msg};
  }
  ADD_FAILURE() << "accepted: " << body;
  return {};
}

// Sets the process's local zone for one test (POSIX TZ text, no tzdata needed).
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

std::int64_t millis(const char* text) { return epoch_milliseconds(read_usage_date(text)); }

TEST(DailyUsageRequest, DatesAreKeptAsSentWhenTheyRead) {
  for (const char* text : {"2021-01-01T00:00:00Z", "2021-01-01", "20210101T0700+07", "2021-W01-5 12:30",
                           "2021-01-01T00:00:00.123456789+05:30"}) {
    SCOPED_TRACE(text);
    const json::Value body{{"start_date", text}, {"end_date", "2021-01-02T00:00:00Z"}};
    const auto request = record::from_json<DailyUsageRequest>(body);
    EXPECT_EQ(request.start_date, text);
  }
  // No order between the dates is imposed.
  EXPECT_NO_THROW((void)record::from_json<DailyUsageRequest>(
      json::parse(R"({"start_date": "2021-02-01", "end_date": "2021-01-01"})")));
}

TEST(DailyUsageRequest, UnreadableDatesAreRefusedWithTheFirstFieldNamed) {
  struct Case {
    const char* body;
    const char* loc;
    const char* msg;
  };
  constexpr Case kCases[]{
      {R"({"start_date": "2021-01", "end_date": "2021-01-02"})", "",
       "Value error, Invalid date format for start_date: Date must be in ISO 8601 format"},
      {R"({"start_date": "2021-01-01T00:00:00z", "end_date": "2021-01-02"})", "",
       "Value error, Invalid date format for start_date: Date must be in ISO 8601 format"},
      {R"({"start_date": "2021-01-01", "end_date": ""})", "",
       "Value error, Invalid date format for end_date: Date must be in ISO 8601 format"},
      {R"({"start_date": "2021-001", "end_date": "2021-01-02"})", "",
       "Value error, Invalid date format for start_date: Date must be in ISO 8601 format"},
      // Both unreadable: only the first is reported.
      {R"({"start_date": "yesterday", "end_date": "today"})", "",
       "Value error, Invalid date format for start_date: Date must be in ISO 8601 format"},
      // Kinds are the record library's to refuse, before any date is read.
      {R"({"start_date": 20210101, "end_date": "2021-01-02"})", "start_date", "Input should be a valid string"},
      {R"({"end_date": "2021-01-02"})", "start_date", "Field required"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto [loc, msg] = refusal(DailyUsageRequest::record_type(), c.body);
    EXPECT_EQ(loc, c.loc);
    EXPECT_EQ(msg, c.msg);
  }
}

TEST(DailyUsageDates, OffsetsPlaceTheInstantAndFractionsAreCut) {
  struct Case {
    const char* text;
    std::int64_t millis;
  };
  constexpr Case kCases[]{
      {"2021-01-01T00:00:00Z", kJan1},
      {"2021-01-02T00:00:00Z", kJan1 + 24 * kHour},
      {"2021-01-01T07:00:00+07:00", kJan1},
      {"2020-12-31T19:00:00-0500", kJan1},
      {"2021-01-01T00:00:00.9999Z", kJan1 + 999},
      {"1969-12-31T23:59:59.9995Z", 0},      // -0.5 ms cut toward zero
      {"1969-12-31T23:59:59.998Z", -2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(millis(c.text), c.millis);
  }
}

TEST(DailyUsageDates, ReadingsWithoutZoneAreLocalWallClockTime) {
  {
    const LocalZone utc("UTC0");
    EXPECT_EQ(millis("2021-01-01"), kJan1);
    EXPECT_EQ(millis("2021-01-01T00:00:00"), kJan1);
    EXPECT_EQ(millis("2021-01-01T00:00:00.25"), kJan1 + 250);
  }
  {
    const LocalZone bangkok("ICT-7");  // UTC+07:00
    EXPECT_EQ(millis("2021-01-01"), kJan1 - 7 * kHour);
    EXPECT_EQ(millis("2021-01-01T00:00:00"), kJan1 - 7 * kHour);
    EXPECT_EQ(millis("2021-01-01T00:00:00Z"), kJan1);  // a zone given wins
  }
}

TEST(TeamSpendRequest, EverythingIsOptionalAndOnlyTheListedSortsPass) {
  const auto empty = record::from_json<TeamSpendRequest>(json::Object{});
  EXPECT_FALSE(empty.search_term || empty.sort_by || empty.sort_direction || empty.page || empty.page_size);

  const auto full = record::from_json<TeamSpendRequest>(json::parse(
      R"({"search_term": "", "sort_by": "user", "sort_direction": "asc", "page": 0, "page_size": -5})"));
  EXPECT_EQ(full.search_term, "");
  EXPECT_EQ(full.sort_by, "user");
  EXPECT_EQ(full.page, 0);
  EXPECT_EQ(full.page_size, -5);
  EXPECT_NO_THROW((void)record::from_json<TeamSpendRequest>(json::parse(R"({"sort_by": null, "page": null})")));

  struct Case {
    const char* body;
    const char* loc;
  };
  constexpr Case kCases[]{
      {R"({"sort_by": "Amount"})", "sort_by"},
      {R"({"sort_direction": "DESC"})", "sort_direction"},
      {R"({"search_term": 5})", "search_term"},
      {R"({"page": "two"})", "page"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(refusal(TeamSpendRequest::record_type(), c.body).first.rfind(c.loc, 0), 0U);
  }
}

}  // namespace
}  // namespace vesk::cursor_analytics::routes
