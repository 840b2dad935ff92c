#pragma once
// GitHub timestamps as records hold them: the wall-clock reading as written and
// the offset the text stated, if any. GitHub writes "2024-05-01T08:30:00Z";
// such a text becomes 08:30 at offset +00:00, and is written back in ISO 8601
// form with that offset.

#include "record/codec.hpp"
#include "record/errors.hpp"
#include "record/field.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::github {

using Micros = std::chrono::sys_time<std::chrono::microseconds>;

struct DateTime {
  Micros local{};
  std::optional<std::chrono::minutes> offset;

  // The instant; a reading without offset is taken as UTC.
  [[nodiscard]] Micros utc() const { return offset ? local - *offset : local; }
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Every "Z" replaced by "+00:00", then read as an ISO 8601 date or date-time (a
// date alone is midnight without offset). Throws std::invalid_argument; the
// message does not repeat the text.
[[nodiscard]] DateTime parse_timestamp(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", six fraction digits only when not zero, then "+HH:MM"
// or "-HH:MM" only when the value has an offset.
[[nodiscard]] std::string to_iso(const DateTime& value);

// The calendar date of the reading itself ("%Y-%m-%d"), offset not applied.
[[nodiscard]] std::string to_date_text(const DateTime& value);

// Field options for a timestamp member: the text must read as a timestamp, or
// validation refuses it at that field.
[[nodiscard]] record::FieldOptions timestamp_field(record::FieldOptions options = {});

}  // namespace vesk::github

namespace vesk::record {

template <>
struct Codec<github::DateTime> {
  static Type type() { return Type::str(); }
  static void decode(const json::Value& v, github::DateTime& out, DecodeContext&) {
    out = github::parse_timestamp(v.as_string());
  }
  static json::Value encode(const github::DateTime& v) { return json::Value(github::to_iso(v)); }
  static bool matches(const json::Value& v) { return v.is_string(); }
};

}  // namespace vesk::record
