#include "google_mail/helpers/drafts.hpp"

#include "google_mail/helpers/emails.hpp"
#include "google_mail/helpers/errors.hpp"
#include "google_mail/mime/address.hpp"
#include "google_mail/mime/message.hpp"
#include "google_mail/requests/drafts.hpp"
#include "google_mail/services/drafts.hpp"
#include "host/errors.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::google_mail::helpers {
namespace {

bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }
bool filled(const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); }

// The draft's body for the API: its message as "raw", after the rule that a
// draft names a recipient, a subject or a body. The message's sender is the
// account's own address, read from the profile; the Draft resource has no
// member for it beside "message".
json::Object draft_params(const requests::BaseEmailRequest& request,
                          const std::optional<std::vector<std::string>>& mail_to,
                          const services::GoogleMailDraftsService& service) {
  if (!filled(mail_to) && !filled(request.mail_subject) && !filled(request.mail_body)) {
    throw host::BadRequestException(std::string(kDraftFieldRequired));
  }
  mime::EmailMessage message{
      .mail_to = mime::convert_email_to_str(mail_to, "mail_to"),
      .mail_cc = mime::convert_email_to_str(request.mail_cc, "mail_cc"),
      .mail_bcc = mime::convert_email_to_str(request.mail_bcc, "mail_bcc"),
      .mail_from = std::nullopt,
      .mail_subject = request.mail_subject,
      .mail_body = request.mail_body,
      .mail_attachments = request.mail_attachments.value_or(std::vector<record::InputFile>{}),
      .in_reply_to = std::nullopt,
      .references = std::nullopt,
  };
  message.mail_from = service.profile_address();
  return {{"message", json::Object{{"raw", mime::encode_raw(mime::set_email_message(message))}}}};
}

}  // namespace

json::Value create_draft(const requests::CreateDraftRequest& request,
                         const services::GoogleMailDraftsService& service) {
  return guarded(kErrorPrefix, [&] { return service.create_draft(draft_params(request, request.mail_to, service)); });
}

json::Value modify_draft(const requests::ModifyDraftRequest& request,
                         const services::GoogleMailDraftsService& service) {
  return guarded(kErrorPrefix, [&] {
    return service.modify_draft(request.draft_id, draft_params(request, request.mail_to, service));
  });
}

json::Value list_drafts(const requests::ListDraftRequest& request, const services::GoogleMailDraftsService& service) {
  return service.list_drafts({{"includeSpamTrash", or_null(request.include_spam_trash)},
                              {"maxResults", or_null(request.max_results)},
                              {"pageToken", or_null(request.page_token)},
                              {"q", or_null(request.query)}});
}

json::Value send_draft(const requests::SendDraftRequest& request, const services::GoogleMailDraftsService& service) {
  return service.send_draft({{"id", request.draft_id}});
}

json::Value get_draft(const requests::GetDraftRequest& request, const services::GoogleMailDraftsService& service) {
  json::Value answer = service.get_draft({{"id", request.draft_id}, {"format", or_null(request.format)}});
  return decoded_if(request.decode.value_or(false), std::move(answer));
}

}  // namespace vesk::google_mail::helpers
