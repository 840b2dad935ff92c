#pragma once
// The Copilot plugin's three operations: POST "/add_user", POST "/remove_user"
// and POST "/get_seat_info", each one call of GitHub's Copilot billing API for
// the organisation stored with the caller's integration, answering GitHub's
// data unread.

#include "auth/bearer.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace vesk::handler {
class Router;
struct ExposedDefaultHeaders;
}  // namespace vesk::handler
namespace vesk::http {
class Client;
}  // namespace vesk::http

namespace vesk::github_copilot_analytics::routes {

// The caller's credential and organisation; throws the refusal when there is none.
using GetAuthAndOrganization =
    std::function<std::pair<auth::BearerTokenAuthentication, std::string>(const handler::ExposedDefaultHeaders&)>;

class GithubCopilotAnalyticsRoutes {
 public:
  // Registers the three routes on `router`, in this order; the route
  // functions keep copies of the function and the client.
  GithubCopilotAnalyticsRoutes(const std::shared_ptr<handler::Router>& router,
                               GetAuthAndOrganization get_auth_and_organization, std::shared_ptr<http::Client> http);
};

}  // namespace vesk::github_copilot_analytics::routes
