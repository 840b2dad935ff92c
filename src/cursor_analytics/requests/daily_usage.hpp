#pragma once
// The body of POST "/get_daily_usage", and the reading of its dates.

#include "handler/model.hpp"
#include "utils/iso8601.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::record {
class RecordType;
}

namespace vesk::cursor_analytics::requests {

// Request model for getting daily usage data. Both dates are kept as sent;
// validation only checks that each reads (read_usage_date). No order between
// them and no limit on the span is imposed: the Cursor API judges those.
struct DailyUsageRequest : handler::BaseRequestModel {
  std::string start_date;
  std::string end_date;

  static const record::RecordType& record_type();
};

// A usage date as callers write it: a text ending in "Z" has every "Z"
// replaced by "+00:00", then the shared ISO 8601 reader reads it. Throws
// utils::DateTimeFormatError.
[[nodiscard]] utils::IsoDateTime read_usage_date(std::string_view text);

// The instant in epoch milliseconds, fractions cut toward zero (before 1970
// too). A reading with a zone is placed by its offset; one without is a
// wall-clock time of the server's local time zone.
[[nodiscard]] std::int64_t epoch_milliseconds(const utils::IsoDateTime& date);

}  // namespace vesk::cursor_analytics::requests
