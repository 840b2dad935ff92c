#pragma once
// Dates callers give as filters. Two readings:
//  - a day in GITHUB_DATE_FORMAT ("%Y-%m-%d"), as the search bodies take it;
//  - a bound of a range, given as an ISO 8601 date or date-time and compared as
//    an instant. A bare date as the upper end of a range stands for the whole of
//    that day, so "until 2024-03-31" keeps what happened on the 31st.

#include "github/utils/date_time.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace vesk::github {

// Four-digit year, "-", month, "-", day (month and day of one or two digits),
// nothing before or after, and a day that exists. Throws std::invalid_argument
// with a message that does not repeat the text.
[[nodiscard]] std::chrono::sys_days parse_github_date(std::string_view text);

enum class RangeEnd { kFrom, kTo };

// The instant a range bound stands for: none for empty text; a date-time as
// written (no offset means UTC); a bare date as the start of its day (UTC) for
// kFrom and the last microsecond of that day for kTo. Throws
// std::invalid_argument for text that is no ISO 8601 date or date-time.
[[nodiscard]] std::optional<Micros> range_bound(std::string_view text, RangeEnd end);

// Whether `text` names only a day (no time of day).
[[nodiscard]] bool is_bare_date(std::string_view text);

}  // namespace vesk::github
