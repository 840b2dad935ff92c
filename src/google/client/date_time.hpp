#pragma once
// ISO 8601 date-times as Google tokens carry them: the shared reader, and the
// writers of the forms Google auth strings hold.

#include "utils/iso8601.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace vesk::google::client {

using TimePoint = std::chrono::system_clock::time_point;
using Micros = utils::Micros;

// The reader is the program's shared one; Google code names it here.
using utils::DateTimeFormatError;
using utils::IsoDateTime;
using utils::parse_iso8601;

// "YYYY-MM-DDTHH:MM:SS[.ffffff]" of the UTC reading, microseconds only when not
// zero, without a zone: the form stored in Google auth strings.
[[nodiscard]] std::string format_utc_naive(TimePoint instant);

// The same reading shifted by `offset` east of UTC, followed by "+HH:MM" or
// "-HH:MM" (whole minutes).
[[nodiscard]] std::string format_with_offset(TimePoint instant, std::chrono::minutes offset);

}  // namespace vesk::google::client
