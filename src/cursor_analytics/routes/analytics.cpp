#include "cursor_analytics/routes/analytics.hpp"

#include "cursor_analytics/services/cursor_api.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "http/client.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <cmath>
#include <ctime>

namespace vesk::cursor_analytics::routes {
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

constexpr const char* kDailyUsageDoc =
    "Get daily usage data from Cursor API.\n\n"
    "            Args:\n"
    "                request: The daily usage request\n"
    "                headers: HTTP headers\n\n"
    "            Returns:\n"
    "                Daily usage data\n"
    "            ";

constexpr const char* kTeamSpendDoc =
    "Get team spending data from Cursor API.\n\n"
    "            Args:\n"
    "                request: The team spend request\n"
    "                headers: HTTP headers\n\n"
    "            Returns:\n"
    "                Team spending data\n"
    "            ";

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

const record::RecordType& TeamSpendRequest::record_type() {
  static const auto type =
      record::Record<TeamSpendRequest>("TeamSpendRequest")
          .description("Request model for getting team spending data.")
          .base<handler::BaseRequestModel>()
          .field(&TeamSpendRequest::search_term, "search_term",
                 {.default_value = nullptr, .description = "Search within user names and emails"})
          .field(&TeamSpendRequest::sort_by, "sort_by",
                 {.default_value = nullptr,
                  .description = "Sort by amount, date, or user. Defaults to date",
                  .type = record::Type::optional(record::Type::literal({"amount", "date", "user"}))})
          .field(&TeamSpendRequest::sort_direction, "sort_direction",
                 {.default_value = nullptr,
                  .description = "Sort direction, either asc or desc. Defaults to desc",
                  .type = record::Type::optional(record::Type::literal({"asc", "desc"}))})
          .field(&TeamSpendRequest::page, "page",
                 {.default_value = nullptr, .description = "Page number (1-indexed). Defaults to 1"})
          .field(&TeamSpendRequest::page_size, "page_size",
                 {.default_value = nullptr, .description = "Number of results per page"})
          .build();
  return *type;
}

void add_analytics_routes(handler::Router& router, const RouteDeps& deps) {
  (void)router.post("/get_daily_usage")(handler::make_route(
      "get_daily_usage", kDailyUsageDoc,
      [deps](const DailyUsageRequest& request, const handler::ExposedDefaultHeaders& headers) {
        // The dates are read before the caller is resolved; validation already
        // made sure they read.
        const std::int64_t start = epoch_milliseconds(read_usage_date(request.start_date));
        const std::int64_t end = epoch_milliseconds(read_usage_date(request.end_date));
        const credentials::BasicAuthAuthentication credential = deps.credentials_for(headers);
        const services::CursorApiService service(credential, deps.settings.api_url, *deps.http);
        return service.get_daily_usage_data(start, end);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHeadersParam)}));

  (void)router.post("/get_team_spend")(handler::make_route(
      "get_team_spend", kTeamSpendDoc,
      [deps](const TeamSpendRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const credentials::BasicAuthAuthentication credential = deps.credentials_for(headers);
        const services::CursorApiService service(credential, deps.settings.api_url, *deps.http);
        return service.get_team_spend({.search_term = request.search_term,
                                       .sort_by = request.sort_by,
                                       .sort_direction = request.sort_direction,
                                       .page = request.page,
                                       .page_size = request.page_size});
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHeadersParam)}));
}

}  // namespace vesk::cursor_analytics::routes
