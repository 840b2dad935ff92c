#pragma once
// The Drive permission operations. create_permission decides the grantee
// member, requires an address for every type but anyone, looks up the file's
// owner and applies the notification rule (sharing outside the owner's domain
// always notifies); the others copy their record into one Drive call.

#include "json/json.hpp"

#include <optional>
#include <string>

namespace vesk::google_drive::requests {
struct CreatePermissionRequest;
struct ListPermissionRequest;
struct GetPermissionRequest;
struct UpdatePermissionRequest;
struct DeletePermissionRequest;
}  // namespace vesk::google_drive::requests
namespace vesk::google::services {
class GoogleDriveFileService;
}
namespace vesk::google_drive::services {
class GoogleDrivePermissionsService;
}  // namespace vesk::google_drive::services

namespace vesk::google_drive::helpers {

[[nodiscard]] json::Value create_permission(const requests::CreatePermissionRequest& request,
                                            const services::GoogleDrivePermissionsService& permission_service,
                                            const google::services::GoogleDriveFileService& file_service);
[[nodiscard]] json::Value list_permissions(const requests::ListPermissionRequest& request,
                                           const services::GoogleDrivePermissionsService& service);
[[nodiscard]] json::Value get_permission(const requests::GetPermissionRequest& request,
                                         const services::GoogleDrivePermissionsService& service);
[[nodiscard]] json::Value update_permission(const requests::UpdatePermissionRequest& request,
                                            const services::GoogleDrivePermissionsService& service);
[[nodiscard]] json::Value delete_permission(const requests::DeletePermissionRequest& request,
                                            const services::GoogleDrivePermissionsService& service);

// The e-mail address of the file's first owner. Asks with supportsAllDrives
// so shared-drive files are found; those have no owners (the drive owns
// them), which reads as none rather than failing the share.
[[nodiscard]] std::optional<std::string> get_file_owner_email(const google::services::GoogleDriveFileService& file_service,
                                                              const std::string& file_id);

// Whether Drive should e-mail the grantee: false for domain and anyone; true
// when the grantee's domain differs from the owner's (or either is unknown);
// else the caller's choice (none: Drive's default).
[[nodiscard]] std::optional<bool> get_send_notification_email(const requests::CreatePermissionRequest& request,
                                                              const std::optional<std::string>& file_owner_email);

}  // namespace vesk::google_drive::helpers
