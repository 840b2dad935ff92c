#include "google/services/user_info.hpp"

namespace vesk::google::services {
namespace {

constexpr client::ApiMethod kUserinfoGet{"GET", "userinfo"};

}  // namespace

GoogleUserInfoService::GoogleUserInfoService(const credentials::GoogleCredentials& credentials,
                                             std::shared_ptr<http::Client> http)
    : GoogleServiceBase(credentials, std::move(http), name, version) {}

json::Value GoogleUserInfoService::get_user_info() const { return service().request(kUserinfoGet, {}).execute(); }

}  // namespace vesk::google::services
