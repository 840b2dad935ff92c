#include "http/retry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace vesk::http {
namespace {

using std::chrono::milliseconds;

TEST(RetryWithBackoff, RetriesFailuresWithGrowingDelaysUntilSuccessOrLastAttempt) {
  struct Case {
    const char* name;
    int failures_before_success;
    bool expect_success;
    std::vector<long> delays_ms;
  };
  const Case kCases[]{
      {"first call succeeds", 0, true, {}},
      {"succeeds on the third attempt", 2, true, {500, 1000}},
      {"succeeds on the last attempt", 4, true, {500, 1000, 2000, 4000}},
      {"every attempt fails", 99, false, {500, 1000, 2000, 4000}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<long> slept;
    int calls = 0;
    auto fn = [&] {
      ++calls;
      if (calls <= c.failures_before_success) throw std::runtime_error("attempt " + std::to_string(calls));
      return calls;
    };
    auto sleeper = [&](milliseconds d) { slept.push_back(static_cast<long>(d.count())); };
    if (c.expect_success) {
      EXPECT_EQ(retry_with_backoff(5, milliseconds(500), 2.0, fn, sleeper), c.failures_before_success + 1);
    } else {
      // The caller sees the last failure, not the first.
      try {
        (void)retry_with_backoff(5, milliseconds(500), 2.0, fn, sleeper);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "attempt 5");
      }
      EXPECT_EQ(calls, 5);
    }
    EXPECT_EQ(slept, c.delays_ms);
  }
}

TEST(RetryWithBackoff, WorksForCallsWithoutResult) {
  int calls = 0;
  retry_with_backoff(
      3, milliseconds(1), 1.5,
      [&] {
        if (++calls < 2) throw std::runtime_error("again");
      },
      [](milliseconds) {});
  EXPECT_EQ(calls, 2);
}

TEST(RetryWithBackoff, RejectsSettingsThatCannotWork) {
  auto fn = [] { return 1; };
  auto sleeper = [](milliseconds) {};
  EXPECT_THROW((void)retry_with_backoff(0, milliseconds(1), 2.0, fn, sleeper), std::invalid_argument);
  EXPECT_THROW((void)retry_with_backoff(1, milliseconds(-1), 2.0, fn, sleeper), std::invalid_argument);
  EXPECT_THROW((void)retry_with_backoff(1, milliseconds(1), 0.5, fn, sleeper), std::invalid_argument);
}

TEST(RetryAfterWait, OnlyWholeSecondsUpToADayAreAWait) {
  struct Case {
    const char* value;
    std::optional<long long> seconds;
  };
  const Case kCases[]{
      {"0", 0},
      {"120", 120},
      {" 7 ", 7},
      {"86400", 86400},
      {"86401", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    const auto wait = retry_after_wait(c.value);
    ASSERT_EQ(wait.has_value(), c.seconds.has_value());
    if (wait) {
      EXPECT_EQ(*wait, std::chrono::seconds(*c.seconds));
    }
  }
}

}  // namespace
}  // namespace vesk::http
