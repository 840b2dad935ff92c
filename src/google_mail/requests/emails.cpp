#include "google_mail/requests/emails.hpp"

#include "google_mail/requests/mailbox_records.hpp"

namespace vesk::google_mail::requests {
namespace {

template <class R>
record::RecordTypePtr email_id_record(const char* name, const char* description, const char* field_description) {
  return record::Record<R>(name)
      .description(description)
      .template base<handler::BaseRequestModel>()
      .field(&R::email_id, "email_id", {.description = field_description})
      .build();
}

}  // namespace

const record::RecordType& CreateEmailsRequest::record_type() {
  using R = CreateEmailsRequest;
  static const auto type =
      record::Record<R>("CreateEmailsRequest")
          .description("Create Emails request model.")
          .base<BaseEmailRequest>()
          .field(&R::mail_to, "mail_to", {.description = "A list of recipient email addresses (TO field)."})
          .field(&R::in_reply_to, "in_reply_to",
                 defaults_to_null("Message ID of the email being replied to. Used for threading replies."))
          .field(&R::references, "references",
                 defaults_to_null("References header for email threading. Contains space-separated Message-IDs             of all emails in the conversation thread (chronological order).             For simple reply: same as in_reply_to. For long threads: '<msg1> <msg2> <msg3>'.             Optional for Gmail (uses threadId primarily), but recommended for compatibility with other email clients."))
          .field(&R::thread_id, "thread_id",
                 defaults_to_null("Thread ID to associate this email with an existing conversation thread."))
          .field(&R::include_signature, "include_signature",
                 {.default_value = false,
                  .description = "Set to `True` will include signature in the email body when it sent (if available)."})
          .build();
  return *type;
}

const record::RecordType& ListEmailsRequest::record_type() {
  using R = ListEmailsRequest;
  static const auto type = list_fields(record::Record<R>("ListEmailsRequest")
                                           .description("List Emails request model.")
                                           .base<handler::BaseRequestModel>(),
                                       "Emails")
                               .build();
  return *type;
}

const record::RecordType& GetEmailDetailsRequest::record_type() {
  using R = GetEmailDetailsRequest;
  static const auto type =
      details_fields(record::Record<R>("GetEmailDetailsRequest")
                         .description("Get Email Details request model.")
                         .base<handler::BaseRequestModel>()
                         .field(&R::email_id, "email_id", {.description = "ID of the email to retrieve."}),
                     "email", "Format of the email. Can be 'full', 'raw', 'metadata', or 'minimal'.",
                     {"full", "raw", "metadata", "minimal"})
          .build();
  return *type;
}

const record::RecordType& ModifyEmailRequest::record_type() {
  using R = ModifyEmailRequest;
  static const auto type =
      label_change_fields(record::Record<R>("ModifyEmailRequest")
                              .description("Modify Email request model.")
                              .base<handler::BaseRequestModel>()
                              .field(&R::email_id, "email_id", {.description = "ID of the email to modify."}),
                          "email")
          .build();
  return *type;
}

const record::RecordType& DeleteEmailRequest::record_type() {
  static const auto type = email_id_record<DeleteEmailRequest>("DeleteEmailRequest", "Delete Email request model.",
                                                                "ID of the email to delete.");
  return *type;
}

const record::RecordType& TrashEmailRequest::record_type() {
  static const auto type = email_id_record<TrashEmailRequest>("TrashEmailRequest", "Trash Email request model.",
                                                               "ID of the email to move to trash.");
  return *type;
}

const record::RecordType& UntrashEmailRequest::record_type() {
  static const auto type = email_id_record<UntrashEmailRequest>(
      "UntrashEmailRequest", "Untrash Email request model.", "ID of the email to move out of trash.");
  return *type;
}

}  // namespace vesk::google_mail::requests
