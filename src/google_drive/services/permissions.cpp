#include "google_drive/services/permissions.hpp"

namespace vesk::google_drive::services {
namespace {

using google::client::ApiMethod;

constexpr ApiMethod kCreate{"POST", "files/{fileId}/permissions"};
constexpr ApiMethod kList{"GET", "files/{fileId}/permissions"};
constexpr ApiMethod kGet{"GET", "files/{fileId}/permissions/{permissionId}"};
constexpr ApiMethod kUpdate{"PATCH", "files/{fileId}/permissions/{permissionId}"};
constexpr ApiMethod kDelete{"DELETE", "files/{fileId}/permissions/{permissionId}"};

}  // namespace

GoogleDrivePermissionsService::GoogleDrivePermissionsService(const google::credentials::GoogleCredentials& credentials,
                                                             std::shared_ptr<http::Client> http)
    : GoogleServiceBase(credentials, std::move(http), "drive", "v3") {}

json::Value GoogleDrivePermissionsService::create_permission(const json::Object& params) const {
  return service().request(kCreate, filter_none_params(params)).execute();
}
json::Value GoogleDrivePermissionsService::list_permissions(const json::Object& params) const {
  return service().request(kList, filter_none_params(params)).execute();
}
json::Value GoogleDrivePermissionsService::get_permission(const json::Object& params) const {
  return service().request(kGet, filter_none_params(params)).execute();
}
json::Value GoogleDrivePermissionsService::update_permission(const json::Object& params) const {
  return service().request(kUpdate, filter_none_params(params)).execute();
}
json::Value GoogleDrivePermissionsService::delete_permission(const json::Object& params) const {
  return service().request(kDelete, filter_none_params(params)).execute();
}

}  // namespace vesk::google_drive::services
