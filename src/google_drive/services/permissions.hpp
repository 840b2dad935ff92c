#pragma once
// Drive API v3 permissions: one call per operation on a parameter map by
// Drive's names, null entries dropped, Drive's answer unchanged.

#include "google/services/base.hpp"
#include "json/json.hpp"

namespace vesk::google_drive::services {

class GoogleDrivePermissionsService : public google::services::GoogleServiceBase {
 public:
  GoogleDrivePermissionsService(const google::credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  [[nodiscard]] json::Value create_permission(const json::Object& params) const;
  [[nodiscard]] json::Value list_permissions(const json::Object& params) const;
  [[nodiscard]] json::Value get_permission(const json::Object& params) const;
  [[nodiscard]] json::Value update_permission(const json::Object& params) const;
  [[nodiscard]] json::Value delete_permission(const json::Object& params) const;
};

}  // namespace vesk::google_drive::services
