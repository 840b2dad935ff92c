#pragma once
// Gmail drafts of the caller's mailbox: create, read, replace, list and send.
// Draft bodies carry the Draft resource's own members only ("message"), as
// Gmail refuses any other; the sender is a header of the message's "raw".

#include "google_mail/services/base.hpp"

#include <string>

namespace vesk::google_mail::services {

class GoogleMailDraftsService : public GoogleMailServiceBase {
 public:
  GoogleMailDraftsService(const google::credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  // users.drafts.create with `params` (null entries dropped) as the body.
  [[nodiscard]] json::Value create_draft(const json::Object& params) const;
  // users.drafts.get with the entries of `params` as parameters.
  [[nodiscard]] json::Value get_draft(const json::Object& params) const;
  // users.drafts.update of `id`: the draft's whole message is replaced.
  [[nodiscard]] json::Value modify_draft(const std::string& id, const json::Object& params) const;
  // users.drafts.list; null entries are not sent.
  [[nodiscard]] json::Value list_drafts(const json::Object& params) const;
  // users.drafts.send with `params` ({"id"}) as the body.
  [[nodiscard]] json::Value send_draft(const json::Object& params) const;
};

}  // namespace vesk::google_mail::services
