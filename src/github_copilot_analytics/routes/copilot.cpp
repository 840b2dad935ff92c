#include "github_copilot_analytics/routes/copilot.hpp"

#include "github_copilot_analytics/requests/add_user.hpp"
#include "github_copilot_analytics/requests/remove_user.hpp"
#include "github_copilot_analytics/requests/seat_info.hpp"
#include "github_copilot_analytics/services/github_copilot_api.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "http/client.hpp"

namespace vesk::github_copilot_analytics::routes {
namespace {

constexpr const char* kAddUserDoc =
    "Add users to GitHub Copilot subscription.\n\n"
    "            Args:\n"
    "                request: The add user request\n"
    "                headers: HTTP headers\n\n"
    "            Returns:\n"
    "                Result containing seats_added count\n"
    "            ";

constexpr const char* kRemoveUserDoc =
    "Remove users from GitHub Copilot subscription.\n\n"
    "            Args:\n"
    "                request: The remove user request\n"
    "                headers: HTTP headers\n\n"
    "            Returns:\n"
    "                Result containing seats_cancelled count\n"
    "            ";

constexpr const char* kSeatInfoDoc =
    "Get Copilot seat assignments for an organization.\n\n"
    "            Args:\n"
    "                request: The seat info request (with optional pagination)\n"
    "                headers: HTTP headers\n\n"
    "            Returns:\n"
    "                Dictionary containing seat assignments\n"
    "            ";

}  // namespace

GithubCopilotAnalyticsRoutes::GithubCopilotAnalyticsRoutes(const std::shared_ptr<handler::Router>& router,
                                                           GetAuthAndOrganization get_auth_and_organization,
                                                           std::shared_ptr<http::Client> http) {
  const auto& resolve = get_auth_and_organization;
  (void)router->post("/add_user")(handler::make_route(
      "add_user", kAddUserDoc,
      [resolve, http](const requests::AddUserRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const auto [auth_scheme, organization] = resolve(headers);
        return services::GithubCopilotApiService(auth_scheme, *http)
            .add_users_to_copilot(organization, request.selected_usernames);
      },
      {handler::param("request"), handler::param("headers")}));

  (void)router->post("/remove_user")(handler::make_route(
      "remove_user", kRemoveUserDoc,
      [resolve, http](const requests::RemoveUserRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const auto [auth_scheme, organization] = resolve(headers);
        return services::GithubCopilotApiService(auth_scheme, *http)
            .remove_users_from_copilot(organization, request.selected_usernames);
      },
      {handler::param("request"), handler::param("headers")}));

  (void)router->post("/get_seat_info")(handler::make_route(
      "get_seat_info", kSeatInfoDoc,
      [resolve, http](const requests::SeatInfoRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const auto [auth_scheme, organization] = resolve(headers);
        return services::GithubCopilotApiService(auth_scheme, *http)
            .get_copilot_seats(organization, request.page, request.per_page);
      },
      {handler::param("request"), handler::param("headers")}));
}

}  // namespace vesk::github_copilot_analytics::routes
