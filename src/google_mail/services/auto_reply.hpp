#pragma once
// The Gmail vacation responder of the caller's mailbox: read and replace.

#include "google_mail/services/base.hpp"

namespace vesk::google_mail::services {

class GoogleMailAutoReplyService : public GoogleMailServiceBase {
 public:
  GoogleMailAutoReplyService(const google::credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  // users.settings.getVacation, unchanged.
  [[nodiscard]] json::Value get_auto_reply() const;
  // users.settings.updateVacation with `params` (null entries dropped).
  [[nodiscard]] json::Value set_auto_reply(const json::Object& params) const;
};

}  // namespace vesk::google_mail::services
