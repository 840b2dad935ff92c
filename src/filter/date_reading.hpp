#pragma once
// Reading of the date texts that date-range filters compare: the RFC 3339 / ISO 8601
// shapes the services we call write ("2024-01-15", "2024-01-15T10:00:00Z",
// "2024-01-15T10:00:00.123Z", "2024-01-15T10:00:00-05:00", ...). Reading allocates nothing,
// since it runs once per answer item.

#include "filter/date_key.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::filter {

// An instant to the microsecond. A text with an offset is moved to UTC; a text without
// one is taken as UTC, so "2024-01-15T10:00:00" and "2024-01-15T10:00:00Z" are the same.
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

// Builds a date-time taken as UTC; none when the parts name no real date or time.
[[nodiscard]] std::optional<DateTime> make_date_time(int year, unsigned month, unsigned day, unsigned hour = 0,
                                                     unsigned minute = 0, unsigned second = 0);

// Reads
//   date                 YYYY-MM-DD (midnight)
//   date T time [zone]   with "T", "t" or white space between date and time
// where time is HH:MM, HH:MM:SS or HH:MM:SS followed by "." or "," and one or more digits
// of a second (only the first six count), and zone is "Z", "z", +HH:MM, -HH:MM, +HHMM or
// +HH. The year has four digits (0001 to 9999); month, day, hour, minute and second may
// have one or two. The text must be exactly one such form and name a real date and time
// (no hour 24, no leap second); anything else gives none.
[[nodiscard]] std::optional<DateTime> read_date_text(std::string_view text) noexcept;

// The key of an instant in the years 0 to 9999 plus one day (what read_date_text gives).
[[nodiscard]] DateKey date_key(DateTime date) noexcept;

}  // namespace vesk::filter
