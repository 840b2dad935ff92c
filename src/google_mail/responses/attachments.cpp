#include "google_mail/responses/attachments.hpp"

#include "record/typed_record.hpp"

namespace vesk::google_mail::responses {

const record::RecordType& Attachments::record_type() {
  using R = Attachments;
  static const auto type =
      record::Record<R>("Attachments")
          .description("Google Mail Attachments Response.")
          .field(&R::size, "size", {.description = "The size of the attachment in bytes."})
          .field(&R::data, "data",
                 {.description = "The body data of a MIME message part as a base64url encoded string.             May be empty for MIME container types that have no message body             or when the body data is sent as a separate attachment.             An attachment ID is present if the body data is contained in a separate attachment."})
          .build();
  return *type;
}

}  // namespace vesk::google_mail::responses
