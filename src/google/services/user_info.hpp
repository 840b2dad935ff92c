#pragma once
// Google's OAuth2 API v2: the profile of the account a credential belongs to.

#include "google/services/base.hpp"
#include "json/json.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vesk::google::services {

// Service class for Google OAuth2 API.
class GoogleUserInfoService final : public GoogleServiceBase {
 public:
  static constexpr std::string_view name = "oauth2";
  static constexpr std::string_view version = "v2";

  GoogleUserInfoService(const credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  // Google's user-info object, unchanged (callers read "email", which may be
  // missing). One request per call; Google's errors pass through.
  [[nodiscard]] json::Value get_user_info() const;
  // The account's e-mail address, which keys what a plugin keeps per account;
  // a VeskException (502) when Google names none.
  [[nodiscard]] std::string get_user_email() const;
};

}  // namespace vesk::google::services
