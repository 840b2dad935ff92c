#pragma once
// Gmail messages of the caller's mailbox: send, list, read, relabel, delete,
// trash and untrash, one Gmail call each. Gmail's answers come back
// unchanged; its errors pass.

#include "google_mail/services/base.hpp"

#include <string>

namespace vesk::google_mail::services {

class GoogleMailEmailsService : public GoogleMailServiceBase {
 public:
  GoogleMailEmailsService(const google::credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  // users.messages.send with `params` (null entries dropped) as the body: the
  // Message resource's own members only, since Gmail refuses any other; the
  // sender is a header inside "raw".
  [[nodiscard]] json::Value send_email(const json::Object& params) const;
  // users.messages.list; null entries are not sent.
  [[nodiscard]] json::Value list_emails(const json::Object& params) const;
  // users.messages.get of `message_id`.
  [[nodiscard]] json::Value get_email_details(const std::string& message_id, const json::Object& params = {}) const;
  // users.messages.modify with `params` as the body, nulls included.
  [[nodiscard]] json::Value modify_email(const std::string& email_id, const json::Object& params) const;
  // users.messages.delete (for good), then {"message", "email_id"}. Gmail's
  // refusal is raised, never answered as a success.
  [[nodiscard]] json::Value delete_email(const std::string& email_id) const;
  // users.messages.trash, then {"message", "email_id"}; a refusal is raised.
  [[nodiscard]] json::Value trash_email(const std::string& email_id) const;
  // users.messages.untrash: the restored message.
  [[nodiscard]] json::Value untrash_email(const std::string& email_id) const;
  // users.settings.sendAs.list: the account's sending addresses with their
  // signatures.
  [[nodiscard]] json::Value list_send_as() const;
};

}  // namespace vesk::google_mail::services
