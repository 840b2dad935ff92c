#include "google/client/date_time.hpp"

#include <gtest/gtest.h>

namespace vesk::google::client {
namespace {

using namespace std::chrono;

TEST(IsoDateTime, ReadingsAndZonesGiveTheRightInstant) {
  struct Case {
    const char* text;
    const char* utc;  // format_utc_naive of the instant
    bool has_zone;
  };
  constexpr Case kCases[]{
      {"2025-03-01T23:30:00", "2025-03-01T23:30:00", false},
      {"2025-03-02T06:30:00.250000+07:00", "2025-03-01T23:30:00.250000", true},
      {"2022-01-01T10:30:15.123456789-00:00", "2022-01-01T10:30:15.123456", true},
      {"2022-W01-1", "2022-01-03T00:00:00", false},
      {"2020W537", "2021-01-03T00:00:00", false},
      {"20220101T1030+0130", "2022-01-01T09:00:00", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const IsoDateTime parsed = parse_iso8601(c.text);
    EXPECT_EQ(parsed.offset.has_value(), c.has_zone);
    EXPECT_EQ(format_utc_naive(TimePoint(parsed.utc())), c.utc);
  }
}

TEST(IsoDateTime, WritersUseMicrosecondsOnlyWhenPresent) {
  const TimePoint instant = sys_days{year{2025} / 3 / 1} + 23h + 30min;
  EXPECT_EQ(format_utc_naive(instant), "2025-03-01T23:30:00");
  EXPECT_EQ(format_with_offset(instant, hours(7)), "2025-03-02T06:30:00+07:00");
  EXPECT_EQ(format_with_offset(instant + milliseconds(250), hours(7)), "2025-03-02T06:30:00.250000+07:00");
  EXPECT_EQ(format_with_offset(instant, -minutes(90)), "2025-03-01T22:00:00-01:30");
}

TEST(IsoDateTime, Rfc3339WriterAlwaysEndsInZWithSixFractionDigits) {
  const TimePoint instant = sys_days{year{2024} / 2 / 29} + 0h + 5min;
  EXPECT_EQ(format_rfc3339_utc(instant), "2024-02-29T00:05:00.000000Z");
  EXPECT_EQ(format_rfc3339_utc(instant + microseconds(7)), "2024-02-29T00:05:00.000007Z");
  EXPECT_EQ(format_rfc3339_utc(instant - microseconds(1)), "2024-02-29T00:04:59.999999Z");
  // What it writes reads back as the same instant.
  EXPECT_EQ(parse_iso8601(format_rfc3339_utc(instant + microseconds(7))).utc(), std::chrono::floor<microseconds>(instant) + microseconds(7));
}

}  // namespace
}  // namespace vesk::google::client
