#pragma once
// Bodies of the thread routes.

#include "google_mail/requests/mailbox_fields.hpp"

#include <string>

namespace vesk::google_mail::requests {

struct ListThreadsRequest : MailboxListRequest {
  static const record::RecordType& record_type();
};

struct GetThreadDetailsRequest : MailboxDetailsRequest {
  std::string thread_id;

  static const record::RecordType& record_type();
};

struct ModifyThreadLabelsRequest : MailboxLabelChangeRequest {
  std::string thread_id;

  static const record::RecordType& record_type();
};

}  // namespace vesk::google_mail::requests
