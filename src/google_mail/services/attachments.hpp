#pragma once
// Gmail message attachments: the content of one attachment of one message.

#include "google_mail/services/base.hpp"

#include <string>

namespace vesk::google_mail::services {

class GoogleMailAttachmentsService : public GoogleMailServiceBase {
 public:
  GoogleMailAttachmentsService(const google::credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  // users.messages.attachments.get: {"size", "data" (base64url)}, unchanged.
  [[nodiscard]] json::Value get_attachment(const std::string& message_id, const std::string& attachment_id) const;
};

}  // namespace vesk::google_mail::services
