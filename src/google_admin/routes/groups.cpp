#include "google_admin/routes/groups.hpp"

#include "common/cursor_page.hpp"
#include "google/service_route.hpp"
#include "google/services/base.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"

namespace vesk::google_admin::routes {
namespace {

constexpr const char* kListGroupsDoc =
    "List groups in a Google Admin SDK.\n\n"
    "Args:\n"
    "    request: The request object.\n"
    "    http_headers: The HTTP headers.\n\n"
    "Returns:\n"
    "    The list of groups.";

// The Directory API v1 groups list, and the page size asked of it.
constexpr google::client::ApiMethod kGroupsList{"GET", "groups"};
constexpr int kMaxResults = 200;

}  // namespace

const record::RecordType& ListGroupsRequest::record_type() {
  static const auto type =
      record::Record<ListGroupsRequest>("ListGroupsRequest")
          .description("List groups request model.")
          .base<handler::BaseRequestModel>()
          .field(&ListGroupsRequest::email, "email", {.description = "Email of the user to list groups for"})
          .field(&ListGroupsRequest::cursor, "cursor", {.default_value = nullptr, .description = "Cursor for pagination"})
          .build();
  return *type;
}

const record::RecordType& Group::record_type() {
  static const auto type =
      record::Record<Group>("Group")
          .description("Google Admin SDK Group Response.")
          .field(&Group::id, "id", {.description = "The ID of the group."})
          .field(&Group::email, "email", {.description = "The email of the group."})
          .field(&Group::name, "name", {.description = "The name of the group."})
          .field(&Group::description, "description", {.description = "The description of the group."})
          .field(&Group::admin_created, "admin_created",
                 {.description = "Whether the group was created by an admin. If false, the group was created by a "
                                 "user."})
          .field(&Group::direct_members_count, "direct_members_count",
                 {.description = "The number of direct members in the group. If a group is a member (child) of this "
                                 "group (the parent), members of the child group are not counted in the this "
                                 "property."})
          .field(&Group::kind, "kind", {.description = "The type of the API resource."})
          .field(&Group::etag, "etag", {.description = "ETag of the resource."})
          .field(&Group::aliases, "aliases",
                 {.default_value = json::Array{}, .description = "The list of a group's alias email addresses."})
          .field(&Group::non_editable_aliases, "non_editable_aliases",
                 {.default_value = json::Array{}, .description = "List of non-editable aliases for the group."})
          .build();
  return *type;
}

void add_groups_routes(handler::Router& router, const google::RouteDeps& deps) {
  (void)router.post("/list_groups")(handler::make_route(
      "list_groups", kListGroupsDoc,
      [deps](const ListGroupsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        json::Object params{{"userKey", request.email}, {"maxResults", kMaxResults}};
        if (request.cursor) params["pageToken"] = *request.cursor;
        const json::Value answer =
            google::service_for<google::services::GoogleService>(deps, http_headers, "admin", "directory_v1")
                .service()
                .request(kGroupsList, params)
                .execute();
        return common::cursor_page(answer, "groups", "nextPageToken");
      },
      {handler::param(handler::kRequestParam), handler::param(handler::kHttpHeadersParam)},
      common::cursor_page_type<Group>()));
}

}  // namespace vesk::google_admin::routes
