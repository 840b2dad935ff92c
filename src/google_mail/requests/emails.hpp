#pragma once
// Bodies of the message routes.

#include "google_mail/requests/drafts.hpp"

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

struct ListEmailsRequest : handler::BaseRequestModel {
  std::optional<bool> include_spam_trash = false;
  std::optional<std::string> label_ids;
  std::optional<std::int64_t> max_results;
  std::optional<std::string> page_token;
  std::optional<std::string> query;

  static const record::RecordType& record_type();
};

struct GetEmailDetailsRequest : handler::BaseRequestModel {
  std::string email_id;
  std::optional<std::string> format = "full";
  std::optional<std::vector<std::string>> metadata_headers;
  std::optional<bool> decode = false;

  static const record::RecordType& record_type();
};

struct ModifyEmailRequest : handler::BaseRequestModel {
  std::string email_id;
  std::optional<std::vector<std::string>> add_labels;
  std::optional<std::vector<std::string>> remove_labels;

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
