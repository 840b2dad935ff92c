#pragma once
// The base of the Gmail services: one authorised Gmail API v1 client for one
// user's credential, made per request (or per task run) and then dropped.
// Every call names the mailbox "me", the account the credential belongs to.

#include "google/services/base.hpp"
#include "json/json.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vesk::google_mail::services {

inline constexpr std::string_view kMe = "me";

class GoogleMailServiceBase : public google::services::GoogleServiceBase {
 public:
  static constexpr std::string_view name = "gmail";
  static constexpr std::string_view version = "v1";

 protected:
  GoogleMailServiceBase(const google::credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  // One Gmail call for the user "me": `params` by Gmail's names (path
  // parameters, "body", and query parameters, where null is not sent).
  [[nodiscard]] json::Value call(const google::client::ApiMethod& method, json::Object params) const;

 public:
  // users.getProfile: the account's "emailAddress" and counters.
  [[nodiscard]] json::Value get_profile() const;
  // The account's own address from its profile; std::runtime_error when the
  // profile names none.
  [[nodiscard]] std::string profile_address() const;
};

}  // namespace vesk::google_mail::services
