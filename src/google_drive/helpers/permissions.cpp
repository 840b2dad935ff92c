#include "google_drive/helpers/permissions.hpp"

#include "google/client/params.hpp"
#include "common/email.hpp"
#include "google_drive/requests/permissions.hpp"
#include "google/services/drive_files.hpp"
#include "google_drive/services/permissions.hpp"
#include "host/errors.hpp"

namespace vesk::google_drive::helpers {

using google::client::optional_param;
namespace {

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

std::optional<std::string> get_file_owner_email(const google::services::GoogleDriveFileService& file_service,
                                                const std::string& file_id) {
  const json::Value file =
      file_service.get_file({{"fileId", file_id}, {"fields", "owners"}, {"supportsAllDrives", true}});
  const auto* object = file.if_object();
  const auto* owners = object != nullptr ? object->if_contains("owners") : nullptr;
  if (owners == nullptr || !owners->is_array() || owners->as_array().empty()) return std::nullopt;
  const auto* first = owners->as_array().front().if_object();
  const auto* email = first != nullptr ? first->if_contains("emailAddress") : nullptr;
  if (email == nullptr || !email->is_string()) return std::nullopt;
  return std::string(email->as_string());
}

std::optional<bool> get_send_notification_email(const requests::CreatePermissionRequest& request,
                                                const std::optional<std::string>& file_owner_email) {
  using requests::TypeEnum;
  if (request.type == TypeEnum::DOMAIN || request.type == TypeEnum::ANYONE) return false;
  const auto owner_domain =
      file_owner_email ? common::extract_domain_from_an_email_address(*file_owner_email) : std::nullopt;
  const auto grantee_domain = common::extract_domain_from_an_email_address(request.email_address.value_or(""));
  if (!owner_domain || !grantee_domain || *owner_domain != *grantee_domain) return true;
  return request.send_notification_email;
}

json::Value create_permission(const requests::CreatePermissionRequest& r,
                              const services::GoogleDrivePermissionsService& permission_service,
                              const google::services::GoogleDriveFileService& file_service) {
  using requests::TypeEnum;
  if (r.type != TypeEnum::ANYONE && !has_text(r.email_address)) {
    throw host::BadRequestException("Field email_address is required when type is not 'anyone'");
  }
  json::Object body{{"role", requests::describe_enum(r.role).text(r.role)},
                    {"type", requests::describe_enum(r.type).text(r.type)}};
  if (r.type == TypeEnum::USER || r.type == TypeEnum::GROUP) body["emailAddress"] = *r.email_address;
  if (r.type == TypeEnum::DOMAIN) body["domain"] = *r.email_address;
  if (r.allow_file_discovery) body["allowFileDiscovery"] = *r.allow_file_discovery;
  if (has_text(r.view)) body["view"] = *r.view;
  if (has_text(r.expiration_time)) body["expirationTime"] = *r.expiration_time;

  const auto owner = get_file_owner_email(file_service, r.file_id);
  return permission_service.create_permission({{"fileId", r.file_id},
                                               {"body", body},
                                               {"emailMessage", optional_param(r.email_message)},
                                               {"moveToNewOwnersRoot", optional_param(r.move_to_new_owners_root)},
                                               {"sendNotificationEmail", optional_param(get_send_notification_email(r, owner))},
                                               {"supportsAllDrives", optional_param(r.supports_all_drives)},
                                               {"transferOwnership", optional_param(r.transfer_ownership)},
                                               {"useDomainAdminAccess", optional_param(r.use_domain_admin_access)},
                                               {"fields", "*"}});
}

json::Value list_permissions(const requests::ListPermissionRequest& r,
                             const services::GoogleDrivePermissionsService& service) {
  return service.list_permissions({{"fileId", r.file_id},
                                   {"includePermissionsForView", optional_param(r.include_permissions_for_view)},
                                   {"pageSize", optional_param(r.page_size)},
                                   {"pageToken", optional_param(r.page_token)},
                                   {"supportsAllDrives", optional_param(r.supports_all_drives)},
                                   {"useDomainAdminAccess", optional_param(r.use_domain_admin_access)},
                                   {"fields", "*"}});
}

json::Value get_permission(const requests::GetPermissionRequest& r,
                           const services::GoogleDrivePermissionsService& service) {
  return service.get_permission({{"fileId", r.file_id},
                                 {"permissionId", r.permission_id},
                                 {"supportsAllDrives", optional_param(r.supports_all_drives)},
                                 {"useDomainAdminAccess", optional_param(r.use_domain_admin_access)},
                                 {"fields", "*"}});
}

json::Value update_permission(const requests::UpdatePermissionRequest& r,
                              const services::GoogleDrivePermissionsService& service) {
  json::Object body;
  if (r.role) body["role"] = requests::describe_enum(*r.role).text(*r.role);
  if (has_text(r.expiration_time)) body["expirationTime"] = *r.expiration_time;
  return service.update_permission({{"fileId", r.file_id},
                                    {"permissionId", r.permission_id},
                                    {"body", body},
                                    {"removeExpiration", optional_param(r.remove_expiration)},
                                    {"supportsAllDrives", optional_param(r.supports_all_drives)},
                                    {"transferOwnership", optional_param(r.transfer_ownership)},
                                    {"useDomainAdminAccess", optional_param(r.use_domain_admin_access)},
                                    {"enforceExpansiveAccess", optional_param(r.enforce_expensive_access)},
                                    {"fields", "*"}});
}

json::Value delete_permission(const requests::DeletePermissionRequest& r,
                              const services::GoogleDrivePermissionsService& service) {
  return service.delete_permission({{"fileId", r.file_id},
                                    {"permissionId", r.permission_id},
                                    {"supportsAllDrives", optional_param(r.supports_all_drives)},
                                    {"useDomainAdminAccess", optional_param(r.use_domain_admin_access)},
                                    {"enforceExpansiveAccess", optional_param(r.enforce_expensive_access)}});
}

}  // namespace vesk::google_drive::helpers
