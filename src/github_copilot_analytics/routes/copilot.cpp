#include "github_copilot_analytics/routes/copilot.hpp"

#include "github_copilot_analytics/services/github_copilot_api.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "http/client.hpp"
#include "record/typed_record.hpp"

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

const record::RecordType& AddUserRequest::record_type() {
  static const auto type =
      record::Record<AddUserRequest>("AddUserRequest")
          .description("Request model for adding users to Copilot subscription.")
          .base<handler::BaseRequestModel>()
          .field(&AddUserRequest::selected_usernames, "selected_usernames",
                 {.description = "Array of GitHub usernames to add to Copilot subscription"})
          .build();
  return *type;
}

const record::RecordType& RemoveUserRequest::record_type() {
  static const auto type =
      record::Record<RemoveUserRequest>("RemoveUserRequest")
          .description("Request model for removing users from Copilot subscription.")
          .base<handler::BaseRequestModel>()
          .field(&RemoveUserRequest::selected_usernames, "selected_usernames",
                 {.description = "Array of GitHub usernames to remove from Copilot subscription"})
          .build();
  return *type;
}

const record::RecordType& SeatInfoRequest::record_type() {
  static const auto type =
      record::Record<SeatInfoRequest>("SeatInfoRequest")
          .description("Request model for getting Copilot seat information.")
          .base<handler::BaseRequestModel>()
          .field(&SeatInfoRequest::page, "page",
                 {.default_value = nullptr, .description = "Page number for pagination (optional)"})
          .field(&SeatInfoRequest::per_page, "per_page",
                 {.default_value = nullptr, .description = "Number of items per page (optional, default: 30)"})
          .build();
  return *type;
}

void add_copilot_routes(handler::Router& router, const RouteDeps& deps) {
  (void)router.post("/add_user")(handler::make_route(
      "add_user", kAddUserDoc,
      [deps](const AddUserRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const CopilotAccess access = deps.credentials_for(headers);
        return services::GithubCopilotApiService(access.auth_scheme, *deps.http)
            .add_users_to_copilot(access.organization, request.selected_usernames);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHeadersParam)}));

  (void)router.post("/remove_user")(handler::make_route(
      "remove_user", kRemoveUserDoc,
      [deps](const RemoveUserRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const CopilotAccess access = deps.credentials_for(headers);
        return services::GithubCopilotApiService(access.auth_scheme, *deps.http)
            .remove_users_from_copilot(access.organization, request.selected_usernames);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHeadersParam)}));

  (void)router.post("/get_seat_info")(handler::make_route(
      "get_seat_info", kSeatInfoDoc,
      [deps](const SeatInfoRequest& request, const handler::ExposedDefaultHeaders& headers) {
        const CopilotAccess access = deps.credentials_for(headers);
        return services::GithubCopilotApiService(access.auth_scheme, *deps.http)
            .get_copilot_seats(access.organization, request.page, request.per_page);
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHeadersParam)}));
}

}  // namespace vesk::github_copilot_analytics::routes
