#pragma once
// Reading of the date texts that date-range filters compare. The forms are few and fixed
// on purpose: a text that is not exactly one of them is not a date.

#include "json/json.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace vesk::filter {

// A calendar date with a time of day, to the microsecond, without time zone.
using LocalDateTime = std::chrono::local_time<std::chrono::microseconds>;

// 0001-01-01 00:00:00 and 9999-12-31 23:59:59.999999.
[[nodiscard]] LocalDateTime earliest_date_time() noexcept;
[[nodiscard]] LocalDateTime latest_date_time() noexcept;
// The server's current local date-time.
[[nodiscard]] LocalDateTime local_now();

// Builds a date-time; none when the parts name no real date or time.
[[nodiscard]] std::optional<LocalDateTime> make_date_time(int year, unsigned month, unsigned day, unsigned hour = 0,
                                                          unsigned minute = 0, unsigned second = 0);

// Reads one of these forms, chosen by the letters the text contains:
//   contains "T" and "Z"  ->  YYYY-M-DTH:M:SZ
//   contains "T"          ->  YYYY-M-DTH:M:S
//   contains " "          ->  YYYY-M-D<white space>H:M:S
//   otherwise             ->  YYYY-M-D (midnight)
// The year has four digits, every other part one or two; the form must cover the whole
// text and the date must exist. "Z" is only a letter here: the time is taken as written.
// No fractions of a second, no offsets.
[[nodiscard]] std::optional<LocalDateTime> read_date_text(std::string_view text);

// A date value as filters meet it: null (or absent) gives `default_value`, a text is read
// with read_date_text and gives `default_value` when it cannot be read, and any other kind
// of value gives none.
[[nodiscard]] std::optional<LocalDateTime> parse_date(const json::Value* value,
                                                      std::optional<LocalDateTime> default_value = std::nullopt);

}  // namespace vesk::filter
