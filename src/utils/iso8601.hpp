#pragma once
// ISO 8601 date-times as callers and outside services write them. One strict
// reader for every such text in the program, so a stored token expiry, a
// comment filter and a usage period are judged by the same rules; and one
// writer of UTC instants.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::utils {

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
// Reduced precision (YYYY-MM), ordinal dates and a lower-case "z" are
// refused. Throws DateTimeFormatError.
[[nodiscard]] IsoDateTime parse_iso8601(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", then ".ffffff" only when the fraction is not zero,
// then "Z". Floor the instant to seconds for the form without a fraction.
[[nodiscard]] std::string to_utc_text(Micros instant);

}  // namespace vesk::utils
