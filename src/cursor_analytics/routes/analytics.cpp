#include "cursor_analytics/routes/analytics.hpp"

#include "cursor_analytics/requests/daily_usage.hpp"
#include "cursor_analytics/requests/team_spend.hpp"
#include "cursor_analytics/services/cursor_api.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "http/client.hpp"

#include <utility>

namespace vesk::cursor_analytics::routes {
namespace {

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

CursorAnalyticsRoutes::CursorAnalyticsRoutes(const std::shared_ptr<handler::Router>& router,
                                             GetAuthScheme get_auth_scheme, GetApiUrl get_api_url,
                                             std::shared_ptr<http::Client> http) {
  (void)router->post("/get_daily_usage")(handler::make_route(
      "get_daily_usage", kDailyUsageDoc,
      [get_auth_scheme, get_api_url, http](const requests::DailyUsageRequest& request,
                                           const handler::ExposedDefaultHeaders& headers) {
        // The dates are read before the caller is resolved; validation already
        // made sure they read.
        const std::int64_t start = requests::epoch_milliseconds(requests::read_usage_date(request.start_date));
        const std::int64_t end = requests::epoch_milliseconds(requests::read_usage_date(request.end_date));
        const auth::BasicAuthAuthentication credential = get_auth_scheme(headers);
        const services::CursorApiService service(credential, get_api_url(headers), *http);
        return service.get_daily_usage_data(start, end);
      },
      {handler::param("request"), handler::param("headers")}));

  (void)router->post("/get_team_spend")(handler::make_route(
      "get_team_spend", kTeamSpendDoc,
      [get_auth_scheme = std::move(get_auth_scheme), get_api_url = std::move(get_api_url), http = std::move(http)](
          const requests::TeamSpendRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const auth::BasicAuthAuthentication credential = get_auth_scheme(headers);
        const services::CursorApiService service(credential, get_api_url(headers), *http);
        return service.get_team_spend({.search_term = request.search_term,
                                       .sort_by = request.sort_by,
                                       .sort_direction = request.sort_direction,
                                       .page = request.page,
                                       .page_size = request.page_size});
      },
      {handler::param("request"), handler::param("headers")}));
}

}  // namespace vesk::cursor_analytics::routes
