#include "cursor_analytics/requests/daily_usage.hpp"

#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <cmath>
#include <ctime>
#include <stdexcept>

namespace vesk::cursor_analytics::requests {
namespace {

void validate_dates(const DailyUsageRequest& request) {
  const std::pair<const char*, const std::string*> dates[] = {
      {"start_date", &request.start_date},
      {"end_date", &request.end_date},
  };
  // The first date that does not read is the one reported.
  for (const auto& [name, text] : dates) {
    try {
      (void)read_usage_date(*text);
    } catch (const utils::DateTimeFormatError&) {
      throw record::ValueError(std::string("Invalid date format for ") + name + ": Date must be in ISO 8601 format");
    }
  }
}

// Seconds since the epoch of a wall-clock reading in the server's local zone.
std::time_t local_seconds(utils::Micros reading) {
  const auto day = std::chrono::floor<std::chrono::days>(reading);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::seconds> clock{std::chrono::floor<std::chrono::seconds>(reading - day)};
  std::tm parts{};
  parts.tm_year = static_cast<int>(ymd.year()) - 1900;
  parts.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  parts.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  parts.tm_hour = static_cast<int>(clock.hours().count());
  parts.tm_min = static_cast<int>(clock.minutes().count());
  parts.tm_sec = static_cast<int>(clock.seconds().count());
  parts.tm_isdst = -1;  // whatever the zone's rules say for that date
  return std::mktime(&parts);
}

}  // namespace

utils::IsoDateTime read_usage_date(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') {
    std::string normalised;
    normalised.reserve(text.size() + 8);
    for (const char c : text) {
      if (c == 'Z') {
        normalised += "+00:00";
      } else {
        normalised += c;
      }
    }
    return utils::parse_iso8601(normalised);
  }
  return utils::parse_iso8601(text);
}

std::int64_t epoch_milliseconds(const utils::IsoDateTime& date) {
  double seconds = 0;
  if (date.offset) {
    seconds = static_cast<double>(date.utc().time_since_epoch().count()) / 1e6;
  } else {
    const auto whole = std::chrono::floor<std::chrono::seconds>(date.local);
    const auto micros = (date.local - whole).count();
    seconds = static_cast<double>(local_seconds(date.local)) + static_cast<double>(micros) / 1e6;
  }
  return static_cast<std::int64_t>(std::trunc(seconds * 1000.0));
}

const record::RecordType& DailyUsageRequest::record_type() {
  static const auto type =
      record::Record<DailyUsageRequest>("DailyUsageRequest")
          .description("Request model for getting daily usage data.")
          .base<handler::BaseRequestModel>()
          .field(&DailyUsageRequest::start_date, "start_date",
                 {.description = "Start date in ISO 8601 format (e.g., '2021-01-01T00:00:00Z')"})
          .field(&DailyUsageRequest::end_date, "end_date",
                 {.description = "End date in ISO 8601 format (e.g., '2021-01-02T00:00:00Z')"})
          .check(validate_dates)
          .build();
  return *type;
}

}  // namespace vesk::cursor_analytics::requests
