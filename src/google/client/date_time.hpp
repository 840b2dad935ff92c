#pragma once
// ISO 8601 date-times as Google tokens and caller filters carry them. One strict
// reader for every such text, so a stored expiry and a caller's date filter are
// judged by the same rules.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::google::client {

using TimePoint = std::chrono::system_clock::time_point;
using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// The text is not an accepted ISO 8601 date or date-time. The message says
// which part failed, never repeating the text.
class DateTimeFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct IsoDateTime {
  // The wall-clock reading as written, in microseconds (no zone applied).
  Micros local{};
  // Present when the text names a zone: the offset east of UTC.
  std::optional<std::chrono::microseconds> offset;

  // The instant; a reading without a zone is taken as UTC.
  [[nodiscard]] Micros utc() const { return offset ? local - *offset : local; }
};

// Reads, as a whole text:
//   date  YYYY-MM-DD | YYYYMMDD | YYYY-Www[-D] | YYYYWww[D]
//   time  one separator character, then HH[:MM[:SS[(.|,)digits]]] or the
//         same without colons; the fraction only after seconds, digits past
//         the sixth dropped
//   zone  "Z" | (+|-) offset written like a time, under 24 hours
// Ranges are the calendar's (29 February only in leap years, no second 60).
// Throws DateTimeFormatError.
[[nodiscard]] IsoDateTime parse_iso8601(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.ffffff]" of the UTC reading, microseconds only when not
// zero, without a zone: the form stored in Google auth strings.
[[nodiscard]] std::string format_utc_naive(TimePoint instant);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" of the UTC reading, always with six fraction
// digits: the form Google's APIs take in queries and filters, and one fixed
// width for every stamp written.
[[nodiscard]] std::string format_rfc3339_utc(TimePoint instant);

// The same reading shifted by `offset` east of UTC, followed by "+HH:MM" or
// "-HH:MM" (whole minutes).
[[nodiscard]] std::string format_with_offset(TimePoint instant, std::chrono::minutes offset);

}  // namespace vesk::google::client
