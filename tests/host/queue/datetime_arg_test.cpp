#include "host/queue/datetime_arg.hpp"

#include "host/errors.hpp"

#include <gtest/gtest.h>

namespace vesk::host::queue {
namespace {

json::Value tagged(std::string_view text) { return json::Object{{kDateTimeTag, text}}; }

TEST(DateTimeArg, ReadsIsoTextAsOneUtcInstant) {
  struct Case {
    const char* text;
    const char* utc;
  };
  constexpr Case kCases[] = {
      {"2024-05-01T12:30:00+00:00", "2024-05-01T12:30:00+00:00"},
      {"2024-05-01T12:30:00Z", "2024-05-01T12:30:00+00:00"},
      {"2024-05-01T14:30:00+02:00", "2024-05-01T12:30:00+00:00"},
      {"2024-05-01T00:30:00-01:15", "2024-05-01T01:45:00+00:00"},
      {"2024-05-01 12:30", "2024-05-01T12:30:00+00:00"},
      {"2024-05-01T12:30:00.5", "2024-05-01T12:30:00.500000+00:00"},
      {"2024-05-01T12:30:00.1234567", "2024-05-01T12:30:00.123456+00:00"},
      {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59+00:00"},
      {"1969-12-31T23:59:59.999999+00:00", "1969-12-31T23:59:59.999999+00:00"},
      {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00+00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto instant = datetime_from_json(tagged(c.text));
    EXPECT_EQ(datetime_to_json(instant), tagged(c.utc));
    EXPECT_EQ(datetime_from_json(datetime_to_json(instant)), instant);
  }
}

TEST(DateTimeArg, RefusesAnythingElse) {
  const json::Value kBad[] = {
      tagged("2024-02-30T00:00:00"),       tagged("2023-02-29T00:00:00"),   tagged("2024-05-01"),
      tagged("2024-05-01T24:00:00"),       tagged("2024-05-01T12:60"),      tagged("2024-05-01T12:30:00+0200"),
      tagged("2024-05-01T12:30:00."),      tagged("2024-05-01T12:30:00Zx"), tagged("yesterday"),
      tagged(""),                          json::Object{{kDateTimeTag, 5}}, json::Value("2024-05-01T12:30:00"),
      json::Object{{kDateTimeTag, "2024-05-01T12:30:00"}, {"extra", 1}},
  };
  for (const auto& value : kBad) {
    SCOPED_TRACE(json::dump(value));
    EXPECT_THROW((void)datetime_from_json(value), BadRequestException);
  }
  EXPECT_FALSE(is_datetime(json::Value("2024-05-01T12:30:00")));
  EXPECT_TRUE(is_datetime(tagged("anything")));
}

}  // namespace
}  // namespace vesk::host::queue
