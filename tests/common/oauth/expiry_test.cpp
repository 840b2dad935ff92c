// The stored expiry of an access token: one UTC form written, read back to
// the microsecond, and renewal due inside the margin.

#include "common/oauth/expiry.hpp"

#include "credentials/token_lifetime.hpp"

#include <gtest/gtest.h>

#include <optional>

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

// Whatever number a token endpoint sends, its lifetime is read within bounds
// (a negative one as already expired), and what is no number as none, in
// every reader alike.
TEST(ExpiryTest, ExpiresInIsReadWithinBoundsAndNonsenseAsNone) {
  using std::chrono::seconds;
  const seconds longest = credentials::kLongestTokenLifetime;
  struct Case {
    const char* answer;
    std::optional<seconds> lifetime;
  };
  const Case cases[] = {
      {R"({"expires_in": 3599})", seconds(3599)},
      {R"({"expires_in": 0})", seconds(0)},
      {R"({"expires_in": 59.9})", seconds(59)},
      {R"({"expires_in": 9e18})", longest},
      {R"({"expires_in": 9000000000000000000})", longest},
      {R"({"expires_in": 18446744073709551615})", longest},
      {R"({"expires_in": 1e19})", longest},
      {R"({"expires_in": 1e308})", longest},
      {R"({"expires_in": -100})", seconds(0)},
      {R"({"expires_in": -0.5})", seconds(0)},
      {R"({"expires_in": -1e19})", seconds(0)},
      {R"({"expires_in": "3600"})", std::nullopt},
      {R"({"expires_in": null})", std::nullopt},
      {R"({"expires_in": true})", std::nullopt},
      {R"({})", std::nullopt},
  };
  const TimePoint now = at(1'000'000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const json::Object answer = json::parse(c.answer).as_object();
    EXPECT_EQ(credentials::read_expires_in(answer), c.lifetime);
    const auto expiry = expiry_from_answer(answer, now);
    ASSERT_EQ(expiry.has_value(), c.lifetime.has_value());
    if (expiry) {
      EXPECT_EQ(*expiry, now + *c.lifetime);
    }
  }
}

}  // namespace
}  // namespace vesk::common::oauth
