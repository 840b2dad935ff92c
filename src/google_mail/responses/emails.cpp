#include "google_mail/responses/emails.hpp"

#include "record/typed_record.hpp"

namespace vesk::google_mail::responses {
namespace {

record::FieldOptions required(const char* description) { return {.description = description}; }
record::FieldOptions empty_list(const char* description) {
  return {.default_value = json::Array{}, .description = description};
}
record::FieldOptions empty_text(const char* description) { return {.default_value = "", .description = description}; }
using record::defaults_to_null;

}  // namespace

const record::RecordType& SimpleEmailResponse::record_type() {
  using R = SimpleEmailResponse;
  static const auto type = record::Record<R>("SimpleEmailResponse")
                               .description("Google Mail Email Response.")
                               .field(&R::id, "id", required("The ID of the email."))
                               .field(&R::thread_id, "thread_id", required("The ID of the thread the email belongs to."))
                               .field(&R::label_ids, "label_ids", empty_list("List of labels applied to the email."))
                               .build();
  return *type;
}

const record::RecordType& Header::record_type() {
  using R = Header;
  static const auto type = record::Record<R>("Header")
                               .description("Header of an email message.")
                               .field(&R::name, "name", required("The name of the header."))
                               .field(&R::value, "value", required("The value of the header."))
                               .build();
  return *type;
}

const record::RecordType& Body::record_type() {
  using R = Body;
  static const auto type = record::Record<R>("Body")
                               .description("Body of an email message part.")
                               .field(&R::size, "size", required("The size of the body."))
                               .field(&R::data, "data", defaults_to_null("The data of the body, if available."))
                               .field(&R::attachment_id, "attachment_id",
                                      defaults_to_null("The attachment ID, if applicable."))
                               .build();
  return *type;
}

const record::RecordType& Part::record_type() {
  using R = Part;
  static const auto type = record::Record<R>("Part")
                               .description("A part of an email message, such as an attachment or body section.")
                               .field(&R::part_id, "part_id", required("Unique ID for the part."))
                               .field(&R::mime_type, "mime_type", required("MIME type of the part."))
                               .field(&R::filename, "filename", defaults_to_null("Name of the file, if applicable."))
                               .field(&R::headers, "headers", empty_list("Headers associated with the part."))
                               .field(&R::body, "body", required("Body of the part."))
                               .build();
  return *type;
}

const record::RecordType& Payload::record_type() {
  using R = Payload;
  static const auto type = record::Record<R>("Payload")
                               .description("Payload containing the content and structure of the email message.")
                               .field(&R::part_id, "part_id", empty_text("ID of the payload part."))
                               .field(&R::mime_type, "mime_type", required("MIME type of the payload."))
                               .field(&R::filename, "filename",
                                      defaults_to_null("Filename of the payload, if applicable."))
                               .field(&R::headers, "headers", empty_list("Headers associated with the payload."))
                               .field(&R::body, "body", required("Body of the payload."))
                               .field(&R::parts, "parts", empty_list("List of parts in the payload."))
                               .build();
  return *type;
}

const record::RecordType& Emails::record_type() {
  using R = Emails;
  static const auto type =
      record::Record<R>("Emails")
          .description("Google Mail Message Details.")
          .field(&R::id, "id", required("The ID of the email."))
          .field(&R::thread_id, "thread_id", required("The ID of the thread the email belongs to."))
          .field(&R::label_ids, "label_ids", empty_list("List of labels applied to the email."))
          .field(&R::snippet, "snippet", empty_text("Snippet of the email."))
          .field(&R::payload, "payload", required("Payload containing the content of the email."))
          .field(&R::size_estimate, "size_estimate", required("Estimated size of the email."))
          .field(&R::history_id, "history_id", required("History ID of the email."))
          .field(&R::internal_date, "internal_date", required("Internal date of the email."))
          .build();
  return *type;
}

const record::RecordType& ListEmailsResponse::record_type() {
  using R = ListEmailsResponse;
  static const auto type =
      record::Record<R>("ListEmailsResponse")
          .description("Google Mail list_emails Response.")
          .field(&R::messages, "messages", empty_list("List of messages."))
          .field(&R::next_page_token, "next_page_token", defaults_to_null("Token for the next page of results."))
          .field(&R::result_size_estimate, "result_size_estimate", required("Estimated size of the result."))
          .build();
  return *type;
}

const record::RecordType& GetEmailResponse::record_type() {
  using R = GetEmailResponse;
  static const auto type = record::Record<R>("GetEmailResponse")
                               .description("Google Mail get_email_details Response.")
                               .field(&R::id, "id", required("The ID of the message."))
                               .field(&R::message, "message", required("Details of the message."))
                               .build();
  return *type;
}

const record::RecordType& ModifyEmailResponse::record_type() {
  using R = ModifyEmailResponse;
  static const auto type =
      record::Record<R>("ModifyEmailResponse")
          .description("Google Mail modify_email Response.")
          .field(&R::id, "id", required("The ID of the message."))
          .field(&R::thread_id, "thread_id", required("The ID of the thread the message belongs to."))
          .field(&R::label_ids, "label_ids", empty_list("List of labels applied to the message."))
          .field(&R::snippet, "snippet", empty_text("Snippet of the message."))
          .field(&R::size_estimate, "size_estimate", required("Estimated size of the message."))
          .field(&R::history_id, "history_id", required("History ID of the message."))
          .field(&R::internal_date, "internal_date", required("Internal epoch date of the message."))
          .build();
  return *type;
}

const record::RecordType& DeleteEmailResponse::record_type() {
  using R = DeleteEmailResponse;
  static const auto type =
      record::Record<R>("DeleteEmailResponse")
          .description("Google Mail delete_email Response.")
          .field(&R::message, "message", required("Message indicating the email has been deleted permanently."))
          .field(&R::email_id, "email_id", required("The ID of the email that was deleted permanently."))
          .build();
  return *type;
}

const record::RecordType& TrashEmailResponse::record_type() {
  using R = TrashEmailResponse;
  static const auto type =
      record::Record<R>("TrashEmailResponse")
          .description("Google Mail trash_email Response.")
          .field(&R::message, "message", required("Message indicating the email has been moved to trash."))
          .field(&R::email_id, "email_id", required("The ID of the email that was moved to trash."))
          .build();
  return *type;
}

}  // namespace vesk::google_mail::responses
