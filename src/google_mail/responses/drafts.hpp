#pragma once
// Answer records of the draft routes (documentation only, like the message
// answer records they nest).

#include "google_mail/responses/emails.hpp"

namespace vesk::google_mail::responses {

struct DraftResponse {
  std::string id;
  SimpleEmailResponse message;
  static const record::RecordType& record_type();
};

struct ListDraftResponse {
  std::vector<DraftResponse> drafts;
  static const record::RecordType& record_type();
};

struct SendDraftResponse {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
  static const record::RecordType& record_type();
};

struct GetDraftResponse {
  std::string id;
  Emails message;
  static const record::RecordType& record_type();
};

struct ModifyDraftResponse {
  std::string id;
  SimpleEmailResponse message;
  static const record::RecordType& record_type();
};

}  // namespace vesk::google_mail::responses
