// The stored expiry of an access token: one UTC form written, read back to
// the microsecond, and renewal due inside the margin.

#include "common/oauth/expiry.hpp"

#include <gtest/gtest.h>

namespace vesk::common::oauth {
namespace {

TimePoint at(long long seconds, long long micros = 0) {
  return TimePoint(std::chrono::seconds(seconds)) + std::chrono::microseconds(micros);
}

TEST(ExpiryTest, WritesUtcWithMicrosecondsOnlyWhenNotZeroAndReadsItBack) {
  struct Case {
    TimePoint time;
    const char* text;
  };
  const Case cases[] = {
      {at(1'781'301'900), "2026-06-12T22:05:00Z"},
      {at(1'781'301'900, 120), "2026-06-12T22:05:00.000120Z"},
      {at(951'782'400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_expiry(c.time), c.text);
    EXPECT_EQ(parse_expiry(c.text), c.time);
  }
  // Written before expiries were kept in UTC: no zone designator, read as UTC.
  EXPECT_EQ(parse_expiry("2026-06-12T22:05:00.5"), at(1'781'301'900, 500'000));
}

TEST(ExpiryTest, RefusesOtherTexts) {
  for (const char* text : {"", "soon", "2026-06-12", "2026-06-12 22:05:00", "2026-02-30T00:00:00Z",
                           "2026-06-12T24:00:00Z", "2026-06-12T22:05:00.1234567Z", "2026-06-12T22:05:00+02:00"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_expiry(text));
  }
}

TEST(ExpiryTest, RenewalIsDueWhenUnknownPastOrWithinTheMargin) {
  const TimePoint now = at(1'000'000);
  EXPECT_TRUE(needs_renewal(std::nullopt, now));
  EXPECT_TRUE(needs_renewal(now - std::chrono::seconds(1), now));
  EXPECT_TRUE(needs_renewal(now + kExpiryMargin, now));
  EXPECT_FALSE(needs_renewal(now + kExpiryMargin + std::chrono::seconds(1), now));
  EXPECT_EQ(expiry_from_answer(json::Object{{"expires_in", 7200}}, now), now + std::chrono::hours(2));
  EXPECT_FALSE(expiry_from_answer(json::Object{{"expires_in", "7200"}}, now));
}

}  // namespace
}  // namespace vesk::common::oauth
