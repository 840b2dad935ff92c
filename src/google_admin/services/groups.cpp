#include "google_admin/services/groups.hpp"

namespace vesk::google_admin::services {
namespace {

constexpr google::client::ApiMethod kGroupsList{"GET", "groups"};

}  // namespace

GoogleAdminGroupsService::GoogleAdminGroupsService(const google::auth::GoogleCredentials& credentials,
                                                   std::shared_ptr<http::Client> http)
    : GoogleAdminServiceBase(credentials, std::move(http), version) {}

json::Value GoogleAdminGroupsService::list_groups(const json::Object& params) const {
  return service().request(kGroupsList, filter_none_params(params)).execute();
}

}  // namespace vesk::google_admin::services
