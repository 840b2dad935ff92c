#include "cursor_analytics/services/cursor_api.hpp"

#include "cursor_analytics/credentials/basic_auth.hpp"
#include "cursor_analytics/constants.hpp"
#include "http/json_call.hpp"

#include <utility>

namespace vesk::cursor_analytics::services {
namespace {

constexpr std::string_view kServiceName = "Cursor API";

}  // namespace

CursorApiService::CursorApiService(const credentials::BasicAuthAuthentication& auth_scheme, std::string api_url,
                                   http::Client& http)
    : auth_scheme_(auth_scheme), api_url_(std::move(api_url)), http_(http) {
  while (!api_url_.empty() && api_url_.back() == '/') api_url_.pop_back();
}

json::Value CursorApiService::get_daily_usage_data(std::int64_t start_date, std::int64_t end_date) const {
  json::Object payload;
  payload["startDate"] = start_date;
  payload["endDate"] = end_date;
  return make_request("/teams/daily-usage-data", std::move(payload));
}

json::Value CursorApiService::get_team_spend(const TeamSpendQuery& query) const {
  json::Object payload;
  if (query.search_term) payload["searchTerm"] = *query.search_term;
  if (query.sort_by) payload["sortBy"] = *query.sort_by;
  if (query.sort_direction) payload["sortDirection"] = *query.sort_direction;
  if (query.page) payload["page"] = *query.page;
  if (query.page_size) payload["pageSize"] = *query.page_size;
  return make_request("/teams/spend", std::move(payload));
}

http::Request CursorApiService::build_request(std::string_view endpoint, json::Object payload) const {
  http::Request request;
  request.method = "POST";
  request.url = api_url_ + std::string(endpoint);
  request.headers = auth_scheme_.to_headers();
  request.body = http::JsonBody{std::move(payload)};
  request.connect_timeout = DEFAULT_TIMEOUT;
  request.timeout = DEFAULT_TIMEOUT;
  return request;
}

json::Value CursorApiService::make_request(std::string_view endpoint, json::Object payload) const {
  return http::perform_json(http_, build_request(endpoint, std::move(payload)), kServiceName);
}

}  // namespace vesk::cursor_analytics::services
