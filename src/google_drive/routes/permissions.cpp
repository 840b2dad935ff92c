#include "google_drive/routes/permissions.hpp"

#include "common/cursor_page.hpp"
#include "google/service_route.hpp"
#include "google_drive/helpers/permissions.hpp"
#include "google_drive/requests/permissions.hpp"
#include "google/services/drive_files.hpp"
#include "google_drive/services/permissions.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"

namespace vesk::google_drive::routes {
namespace {

using google::service_for;
using google::service_route;
using handler::ExposedDefaultHeaders;
using handler::param;
using services::GoogleDrivePermissionsService;

}  // namespace

void add_permission_routes(handler::Router& router, const google::RouteDeps& deps) {
  const handler::ParamDecl params[]{param(handler::kRequestParam), param(handler::kHttpHeadersParam)};
  (void)router.post("/create_permission")(handler::make_route(
      "create_permission", "Share a file or folder with a user, group, domain or anyone.",
      [deps](const requests::CreatePermissionRequest& request, const ExposedDefaultHeaders& http_headers) {
        const auto credentials = deps.credentials_for(http_headers);
        return helpers::create_permission(request, GoogleDrivePermissionsService(*credentials, deps.http),
                                         google::services::GoogleDriveFileService(*credentials, deps.http));
      },
      params));
  (void)router.post("/list_permissions")(handler::make_route(
      "list_permissions", "List the permissions of a file or folder.",
      [deps](const requests::ListPermissionRequest& request, const ExposedDefaultHeaders& http_headers) {
        const json::Value answer =
            helpers::list_permissions(request, service_for<GoogleDrivePermissionsService>(deps, http_headers));
        return common::cursor_page(answer, "permissions", "nextPageToken");
      },
      params, common::cursor_page_type<json::Value>()));
  (void)router.post("/get_permission")(handler::make_route(
      "get_permission", "Get one permission of a file or folder.",
      service_route<GoogleDrivePermissionsService, requests::GetPermissionRequest>(deps, helpers::get_permission),
      params));
  (void)router.post("/update_permission")(handler::make_route(
      "update_permission", "Change the role or expiration of a permission.",
      service_route<GoogleDrivePermissionsService, requests::UpdatePermissionRequest>(deps, helpers::update_permission),
      params));
  (void)router.post("/delete_permission")(handler::make_route(
      "delete_permission", "Remove a permission from a file or folder.",
      service_route<GoogleDrivePermissionsService, requests::DeletePermissionRequest>(deps, helpers::delete_permission),
      params));
}

}  // namespace vesk::google_drive::routes
