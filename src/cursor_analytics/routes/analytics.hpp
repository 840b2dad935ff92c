#pragma once
// The Cursor plugin's two operations: POST "/get_daily_usage" and POST
// "/get_team_spend", each one call of the Cursor admin API with the caller's
// stored key, answering Cursor's data unread.

#include "cursor_analytics/auth/basic_auth.hpp"

#include <functional>
#include <memory>
#include <string>

namespace vesk::handler {
class Router;
struct ExposedDefaultHeaders;
}  // namespace vesk::handler
namespace vesk::http {
class Client;
}  // namespace vesk::http

namespace vesk::cursor_analytics::routes {

// The caller's credential; throws the refusal when there is none.
using GetAuthScheme = std::function<auth::BasicAuthAuthentication(const handler::ExposedDefaultHeaders&)>;
// The root of the Cursor admin API.
using GetApiUrl = std::function<std::string(const handler::ExposedDefaultHeaders&)>;

class CursorAnalyticsRoutes {
 public:
  // Registers both routes on `router`, in this order; the route functions keep
  // copies of the functions and the client.
  CursorAnalyticsRoutes(const std::shared_ptr<handler::Router>& router, GetAuthScheme get_auth_scheme,
                        GetApiUrl get_api_url, std::shared_ptr<http::Client> http);
};

}  // namespace vesk::cursor_analytics::routes
