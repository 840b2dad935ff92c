#include "google/services/user_info.hpp"

#include "host/errors.hpp"
#include "json/members.hpp"

namespace vesk::google::services {
namespace {

constexpr client::ApiMethod kUserinfoGet{"GET", "userinfo"};

}  // namespace

GoogleUserInfoService::GoogleUserInfoService(const credentials::GoogleCredentials& credentials,
                                             std::shared_ptr<http::Client> http)
    : GoogleServiceBase(credentials, std::move(http), name, version) {}

json::Value GoogleUserInfoService::get_user_info() const { return service().request(kUserinfoGet, {}).execute(); }

std::string GoogleUserInfoService::get_user_email() const {
  const json::Value info = get_user_info();
  std::string email = info.is_object() ? json::text_member(info.as_object(), "email") : std::string();
  if (email.empty()) throw host::VeskException("Google did not tell the account's e-mail address", 502);
  return email;
}

}  // namespace vesk::google::services
