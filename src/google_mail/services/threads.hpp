#pragma once
// Gmail conversation threads of the caller's mailbox: list, read, relabel.

#include "google_mail/services/base.hpp"

#include <string>

namespace vesk::google_mail::services {

class GoogleMailThreadsService : public GoogleMailServiceBase {
 public:
  GoogleMailThreadsService(const google::credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http);

  // users.threads.list; null entries are not sent.
  [[nodiscard]] json::Value list_threads(const json::Object& params) const;
  // users.threads.get; null entries are not sent. A map without "id" is
  // refused (400) before any call.
  [[nodiscard]] json::Value thread_details(const json::Object& params) const;
  // users.threads.modify of `thread_id` with `params` as the body, nulls included.
  [[nodiscard]] json::Value modify_thread(const std::string& thread_id, const json::Object& params) const;
};

}  // namespace vesk::google_mail::services
