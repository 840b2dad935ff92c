#pragma once
// Gmail drafts of the caller's mailbox: create, read, replace, list and send.
// Writing a draft reads the profile first when the body names no sender.

#include "google_mail/services/base.hpp"

#include <string>

namespace vesk::google_mail::services {

class GoogleMailDraftsService : public GoogleMailServiceBase {
 public:
  GoogleMailDraftsService(const google::credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  // users.drafts.create with `params` (null entries dropped, "From" filled
  // from the profile when absent) as the body.
  [[nodiscard]] json::Value create_draft(const json::Object& params) const;
  // users.drafts.get with the entries of `params` as parameters.
  [[nodiscard]] json::Value get_draft(const json::Object& params) const;
  // users.drafts.update of `id`: the draft's whole message is replaced.
  [[nodiscard]] json::Value modify_draft(const std::string& id, const json::Object& params) const;
  // users.drafts.list; null entries are not sent.
  [[nodiscard]] json::Value list_drafts(const json::Object& params) const;
  // users.drafts.send with `params` ({"id"}) as the body.
  [[nodiscard]] json::Value send_draft(const json::Object& params) const;

 private:
  [[nodiscard]] json::Object draft_body(const json::Object& params) const;
};

}  // namespace vesk::google_mail::services
