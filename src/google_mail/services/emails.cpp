#include "google_mail/services/emails.hpp"

namespace vesk::google_mail::services {
namespace {

using google::client::ApiMethod;

constexpr ApiMethod kSend{"POST", "users/{userId}/messages/send"};
constexpr ApiMethod kList{"GET", "users/{userId}/messages"};
constexpr ApiMethod kGet{"GET", "users/{userId}/messages/{id}"};
constexpr ApiMethod kModify{"POST", "users/{userId}/messages/{id}/modify"};
constexpr ApiMethod kDelete{"DELETE", "users/{userId}/messages/{id}"};
constexpr ApiMethod kTrash{"POST", "users/{userId}/messages/{id}/trash"};
constexpr ApiMethod kUntrash{"POST", "users/{userId}/messages/{id}/untrash"};
constexpr ApiMethod kSendAsList{"GET", "users/{userId}/settings/sendAs"};

json::Object with(json::Object params, std::string_view name, json::Value value) {
  params[name] = std::move(value);
  return params;
}

}  // namespace

GoogleMailEmailsService::GoogleMailEmailsService(const google::credentials::GoogleCredentials& credentials,
                                                 std::shared_ptr<http::Client> http)
    : GoogleMailServiceBase(credentials, std::move(http)) {}

json::Value GoogleMailEmailsService::send_email(const json::Object& params) const {
  return call(kSend, {{"body", filter_none_params(params)}});
}

json::Value GoogleMailEmailsService::list_emails(const json::Object& params) const {
  return call(kList, filter_none_params(params));
}

json::Value GoogleMailEmailsService::get_email_details(const std::string& message_id,
                                                       const json::Object& params) const {
  return call(kGet, with(filter_none_params(params), "id", json::Value(message_id)));
}

json::Value GoogleMailEmailsService::modify_email(const std::string& email_id, const json::Object& params) const {
  return call(kModify, {{"id", email_id}, {"body", params}});
}

json::Value GoogleMailEmailsService::delete_email(const std::string& email_id) const {
  (void)call(kDelete, {{"id", email_id}});
  return json::Object{{"message", "Email with ID " + email_id + " deleted successfully."}, {"email_id", email_id}};
}

json::Value GoogleMailEmailsService::trash_email(const std::string& email_id) const {
  (void)call(kTrash, {{"id", email_id}});
  return json::Object{{"message", "Email with ID " + email_id + " moved to trash successfully."},
                      {"email_id", email_id}};
}

json::Value GoogleMailEmailsService::untrash_email(const std::string& email_id) const {
  return call(kUntrash, {{"id", email_id}});
}

json::Value GoogleMailEmailsService::list_send_as() const { return call(kSendAsList, {}); }

}  // namespace vesk::google_mail::services
