#pragma once
// The Directory API v1 groups list.

#include "google_admin/services/base.hpp"
#include "json/json.hpp"

namespace vesk::google_admin::services {

class GoogleAdminGroupsService final : public GoogleAdminServiceBase {
 public:
  static constexpr std::string_view version = "directory_v1";

  GoogleAdminGroupsService(const google::auth::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  // One groups list request with the non-null `params` under their API names
  // ("userKey", "maxResults", "pageToken"); Google's whole answer, unchanged.
  [[nodiscard]] json::Value list_groups(const json::Object& params) const;
};

}  // namespace vesk::google_admin::services
