#include "google_mail/requests/drafts.hpp"

#include "google_mail/requests/formats.hpp"
#include "record/typed_record.hpp"

namespace vesk::google_mail::requests {

const record::RecordType& BaseEmailRequest::record_type() {
  using R = BaseEmailRequest;
  static const auto type =
      record::Record<R>("BaseEmailRequest")
          .description("Base request model for email drafts.")
          .base<handler::BaseRequestModel>()
          .field(&R::mail_cc, "mail_cc", defaults_to_null("A list of email addresses (carbon copy).\n            Each item must be a string containing a valid email address."))
          .field(&R::mail_bcc, "mail_bcc", defaults_to_null("A list of email addresses (blind carbon copy).\n            Each item must be a string containing a valid email address."))
          .field(&R::mail_from, "mail_from",
                 defaults_to_null(
                     "Sender email address. If provided, has to be a valid email address. You can use aliases."))
          .field(&R::mail_subject, "mail_subject", defaults_to_null("Subject of the email."))
          .field(&R::mail_body, "mail_body", defaults_to_null("Body of the email. Can be plain text or HTML."))
          .field(&R::mail_attachments, "mail_attachments",
                 defaults_to_null("List of files to attach to the email. Each file should be an InputFile object."))
          .build();
  return *type;
}

namespace {

constexpr const char* kMailToDescription = "A list of recipient email addresses (TO field).\n            Each item must be a string containing a valid email address.";

}  // namespace

const record::RecordType& CreateDraftRequest::record_type() {
  using R = CreateDraftRequest;
  static const auto type = record::Record<R>("CreateDraftRequest")
                               .description("Create draft request model.")
                               .base<BaseEmailRequest>()
                               .field(&R::mail_to, "mail_to", defaults_to_null(kMailToDescription))
                               .build();
  return *type;
}

const record::RecordType& GetDraftRequest::record_type() {
  using R = GetDraftRequest;
  static const auto type =
      record::Record<R>("GetDraftRequest")
          .description("Get draft request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::draft_id, "draft_id", {.description = "ID of the draft to retrieve."})
          .field(&R::format, "format",
                 {.default_value = "full",
                  .description = "Format of the draft. Can be 'full', 'raw', 'metadata', or 'minimal'.",
                  .type = optional_literal({"full", "raw", "metadata", "minimal"})})
          .field(&R::decode, "decode",
                 {.default_value = false,
                  .description = "Decode the draft body.             If set to True, the draft body will be decoded from base64url encoding,                 you will get the draft body as a string."})
          .build();
  return *type;
}

const record::RecordType& ListDraftRequest::record_type() {
  using R = ListDraftRequest;
  static const auto type =
      record::Record<R>("ListDraftRequest")
          .description("List drafts request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::include_spam_trash, "include_spam_trash",
                 {.default_value = false, .description = "Include drafts in spam and trash."})
          .field(&R::max_results, "max_results", defaults_to_null("Maximum number of drafts to return."))
          .field(&R::page_token, "page_token", defaults_to_null("Token to retrieve the next page of results."))
          .field(&R::query, "query",
                 {.default_value = "",
                  .description = "Search query to filter drafts. Can be a string or a list of strings."})
          .build();
  return *type;
}

const record::RecordType& SendDraftRequest::record_type() {
  using R = SendDraftRequest;
  static const auto type = record::Record<R>("SendDraftRequest")
                               .description("Send draft request model.")
                               .base<handler::BaseRequestModel>()
                               .field(&R::draft_id, "draft_id", {.description = "ID of the draft to send."})
                               .build();
  return *type;
}

const record::RecordType& ModifyDraftRequest::record_type() {
  using R = ModifyDraftRequest;
  static const auto type = record::Record<R>("ModifyDraftRequest")
                               .description("Update draft request model.")
                               .base<BaseEmailRequest>()
                               .field(&R::draft_id, "draft_id", {.description = "ID of the draft to update."})
                               .field(&R::mail_to, "mail_to", defaults_to_null(kMailToDescription))
                               .build();
  return *type;
}

}  // namespace vesk::google_mail::requests
