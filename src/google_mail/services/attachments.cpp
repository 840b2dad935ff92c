#include "google_mail/services/attachments.hpp"

namespace vesk::google_mail::services {
namespace {

constexpr google::client::ApiMethod kGet{"GET", "users/{userId}/messages/{messageId}/attachments/{id}"};

}  // namespace

GoogleMailAttachmentsService::GoogleMailAttachmentsService(const google::credentials::GoogleCredentials& credentials,
                                                           std::shared_ptr<http::Client> http)
    : GoogleMailServiceBase(credentials, std::move(http)) {}

json::Value GoogleMailAttachmentsService::get_attachment(const std::string& message_id,
                                                         const std::string& attachment_id) const {
  return call(kGet, {{"messageId", message_id}, {"id", attachment_id}});
}

}  // namespace vesk::google_mail::services
