#pragma once
// The base of the Admin SDK services: it names the API family; each service
// names its version.

#include "google/services/base.hpp"

#include <memory>
#include <string_view>

namespace vesk::google_admin::services {

class GoogleAdminServiceBase : public google::services::GoogleServiceBase {
 public:
  static constexpr std::string_view name = "admin";

 protected:
  GoogleAdminServiceBase(const google::auth::GoogleCredentials& credentials, std::shared_ptr<http::Client> http,
                         std::string_view version)
      : GoogleServiceBase(credentials, std::move(http), name, version) {}
};

}  // namespace vesk::google_admin::services
