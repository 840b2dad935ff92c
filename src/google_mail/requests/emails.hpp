#pragma once
// Bodies of the message routes.

#include "google_mail/requests/drafts.hpp"
#include "google_mail/requests/mailbox_fields.hpp"

namespace vesk::google_mail::requests {

// Read from a multipart form on HTTP (it may carry attachments).
struct CreateEmailsRequest : BaseEmailRequest {
  std::vector<std::string> mail_to;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::optional<std::string> thread_id;
  std::optional<bool> include_signature = false;

  static const record::RecordType& record_type();
};

struct ListEmailsRequest : MailboxListRequest {
  static const record::RecordType& record_type();
};

struct GetEmailDetailsRequest : MailboxDetailsRequest {
  std::string email_id;

  static const record::RecordType& record_type();
};

struct ModifyEmailRequest : MailboxLabelChangeRequest {
  std::string email_id;

  static const record::RecordType& record_type();
};

struct DeleteEmailRequest : handler::BaseRequestModel {
  std::string email_id;
  static const record::RecordType& record_type();
};

struct TrashEmailRequest : handler::BaseRequestModel {
  std::string email_id;
  static const record::RecordType& record_type();
};

struct UntrashEmailRequest : handler::BaseRequestModel {
  std::string email_id;
  static const record::RecordType& record_type();
};

}  // namespace vesk::google_mail::requests
