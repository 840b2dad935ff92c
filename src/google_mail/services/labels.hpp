#pragma once
// Gmail labels of the caller's mailbox: create, update, delete, list and read.

#include "google_mail/services/base.hpp"

#include <string>

namespace vesk::google_mail::services {

class GoogleMailLabelsService : public GoogleMailServiceBase {
 public:
  GoogleMailLabelsService(const google::credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  // users.labels.create with `params` (null entries dropped) as the body.
  [[nodiscard]] json::Value create_labels(const json::Object& params) const;
  // users.labels.patch of `label_id` with `params` (null entries dropped):
  // what `params` does not name stays as it is. 400 "No valid fields
  // provided for update." when nothing remains.
  [[nodiscard]] json::Value modify_labels(const std::string& label_id, const json::Object& params) const;
  // users.labels.delete, then {"status": "success", "message"}.
  [[nodiscard]] json::Value delete_label(const std::string& label_id) const;
  // users.labels.list: {"labels": [...]} as Gmail answers.
  [[nodiscard]] json::Value list_labels() const;
  // users.labels.get: the label with its counts and colours.
  [[nodiscard]] json::Value get_label_details(const std::string& label_id) const;
};

}  // namespace vesk::google_mail::services
