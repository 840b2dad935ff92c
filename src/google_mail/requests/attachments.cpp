#include "google_mail/requests/attachments.hpp"

#include "record/typed_record.hpp"

namespace vesk::google_mail::requests {

const record::RecordType& GetAttachmentsRequest::record_type() {
  using R = GetAttachmentsRequest;
  static const auto type =
      record::Record<R>("GetAttachmentsRequest")
          .description("Get Attachments request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::message_id, "message_id", {.description = "ID of the message to retrieve attachments from."})
          .field(&R::attachment_id, "attachment_id", {.description = "ID of the attachment to retrieve."})
          .build();
  return *type;
}

}  // namespace vesk::google_mail::requests
