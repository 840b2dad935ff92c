#include "github/utils/date_time.hpp"

#include "utils/iso8601.hpp"

#include <cstdio>
#include <stdexcept>

namespace vesk::github {

DateTime parse_timestamp(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size() + 8);
  for (char c : text) {
    if (c == 'Z') {
      replaced += "+00:00";
    } else {
      replaced += c;
    }
  }
  vesk::utils::IsoDateTime parsed;
  try {
    parsed = vesk::utils::parse_iso8601(replaced);
  } catch (const vesk::utils::DateTimeFormatError& e) {
    throw std::invalid_argument(std::string("not an ISO 8601 date-time: ") + e.what());
  }
  DateTime out;
  out.local = parsed.local;
  if (parsed.offset) out.offset = std::chrono::duration_cast<std::chrono::minutes>(*parsed.offset);
  return out;
}

std::string to_iso(const DateTime& value) {
  using namespace std::chrono;
  const auto day = floor<days>(value.local);
  const year_month_day ymd{day};
  const hh_mm_ss time{value.local - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  std::string out = buffer;
  const auto micros = time.subseconds().count();
  if (micros != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", static_cast<long>(micros));
    out += buffer;
  }
  if (value.offset) {
    const long total = static_cast<long>(value.offset->count());
    const long magnitude = total < 0 ? -total : total;
    std::snprintf(buffer, sizeof buffer, "%c%02ld:%02ld", total < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    out += buffer;
  }
  return out;
}

std::string to_date_text(const DateTime& value) {
  return to_iso(value).substr(0, 10);
}

record::FieldOptions timestamp_field(record::FieldOptions options) {
  options.validators.push_back(record::after([](json::Value& v) {
    if (!v.is_string()) return;
    try {
      (void)parse_timestamp(v.as_string());
    } catch (const std::invalid_argument&) {
      throw record::ValueError("Input should be a valid datetime");
    }
  }));
  return options;
}

}  // namespace vesk::github
