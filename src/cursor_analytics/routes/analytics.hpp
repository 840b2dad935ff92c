#pragma once
// The Cursor plugin's two operations, POST "/get_daily_usage" and POST
// "/get_team_spend": each one call of the Cursor admin API with the caller's
// stored key, answering Cursor's data unread.

#include "common/route_deps.hpp"
#include "cursor_analytics/credentials/basic_auth.hpp"
#include "handler/model.hpp"
#include "utils/iso8601.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::handler {
class Router;
}
namespace vesk::record {
class RecordType;
}

namespace vesk::cursor_analytics::routes {

struct CursorSettings {
  // The root of the Cursor admin API (DEFAULT_API_URL).
  std::string api_url;
};

// The caller's stored key as a Basic credential.
using RouteDeps = common::RouteDeps<credentials::BasicAuthAuthentication, CursorSettings>;

// Request model for getting daily usage data. Both dates are kept as sent;
// validation only checks that each reads (read_usage_date). No order between
// them and no limit on the span is imposed: the Cursor API judges those.
struct DailyUsageRequest : handler::BaseRequestModel {
  std::string start_date;
  std::string end_date;

  static const record::RecordType& record_type();
};

// Request model for getting team spending data. Every field may be left out,
// and then stays out of the Cursor API call, whose own defaults apply (sorted
// by date, descending, first page). `sort_by` is "amount", "date" or "user",
// `sort_direction` "asc" or "desc", letter case included; the page numbers
// have no range of their own.
struct TeamSpendRequest : handler::BaseRequestModel {
  std::optional<std::string> search_term;
  std::optional<std::string> sort_by;
  std::optional<std::string> sort_direction;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;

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

// Registers POST "/get_daily_usage" and then POST "/get_team_spend".
void add_analytics_routes(handler::Router& router, const RouteDeps& deps);

}  // namespace vesk::cursor_analytics::routes
