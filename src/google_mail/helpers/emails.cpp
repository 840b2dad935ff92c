#include "google_mail/helpers/emails.hpp"

#include "google_mail/helpers/errors.hpp"
#include "google_mail/mime/address.hpp"
#include "google_mail/mime/body_decoding.hpp"
#include "google_mail/mime/message.hpp"
#include "google_mail/mime/signature.hpp"
#include "google_mail/requests/emails.hpp"
#include "google_mail/services/emails.hpp"

#include <exception>

namespace vesk::google_mail::helpers {
namespace {

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

json::Value or_null(const std::optional<std::vector<std::string>>& values) {
  if (!values) return nullptr;
  json::Array out;
  for (const auto& value : *values) out.emplace_back(value);
  return out;
}

json::Value decoded_if(bool decode, json::Value answer) {
  const auto* object = answer.if_object();
  if (!decode || object == nullptr || object->empty()) return answer;
  return mime::decode_email_body(*object);
}

std::string get_user_signature(const services::GoogleMailEmailsService& service, std::string_view user_email) {
  try {
    return mime::choose_signature(service.list_send_as(), user_email);
  } catch (const std::exception&) {
    // A missing signature is no reason to hold the mail back.
    return {};
  }
}

json::Value send_email(const requests::CreateEmailsRequest& request,
                       const services::GoogleMailEmailsService& service) {
  return guarded(kErrorPrefix, [&] {
    std::optional<std::string> body = request.mail_body;
    // Only the signature needs the account's address; the send names its
    // sender in the message's own headers.
    if (request.include_signature.value_or(false)) {
      const std::string signature = get_user_signature(service, service.profile_address());
      if (!signature.empty()) body = mime::insert_signature(body.value_or(""), signature);
    }
    mime::EmailMessage message{
        .mail_to = mime::convert_email_to_str(request.mail_to, "mail_to"),
        .mail_cc = mime::convert_email_to_str(request.mail_cc, "mail_cc"),
        .mail_bcc = mime::convert_email_to_str(request.mail_bcc, "mail_bcc"),
        .mail_from = non_empty(request.mail_from) ? *request.mail_from : std::string("me"),
        .mail_subject = request.mail_subject,
        .mail_body = std::move(body),
        .mail_attachments = request.mail_attachments.value_or(std::vector<record::InputFile>{}),
        .in_reply_to = request.in_reply_to,
        .references = request.references,
    };
    json::Object params{{"raw", mime::encode_raw(mime::set_email_message(message))}};
    if (non_empty(request.thread_id)) params["threadId"] = *request.thread_id;
    return service.send_email(params);
  });
}

json::Value list_emails(const requests::ListEmailsRequest& request, const services::GoogleMailEmailsService& service) {
  return guarded(kErrorPrefix, [&] {
    return service.list_emails({{"includeSpamTrash", or_null(request.include_spam_trash)},
                                {"labelIds", or_null(request.label_ids)},
                                {"maxResults", or_null(request.max_results)},
                                {"pageToken", or_null(request.page_token)},
                                {"q", trimmed(request.query.value_or(""))}});
  });
}

json::Value get_email_details(const requests::GetEmailDetailsRequest& request,
                              const services::GoogleMailEmailsService& service) {
  return guarded(kErrorPrefix, [&] {
    json::Value answer = service.get_email_details(
        request.email_id, {{"format", or_null(request.format)}, {"metadataHeaders", or_null(request.metadata_headers)}});
    return decoded_if(request.decode.value_or(false), std::move(answer));
  });
}

json::Value modify_email(const requests::ModifyEmailRequest& request,
                         const services::GoogleMailEmailsService& service) {
  return guarded(kErrorPrefix, [&] {
    return service.modify_email(request.email_id, {{"addLabelIds", or_null(request.add_labels)},
                                                   {"removeLabelIds", or_null(request.remove_labels)}});
  });
}

json::Value delete_email(const requests::DeleteEmailRequest& request,
                         const services::GoogleMailEmailsService& service) {
  return guarded(kErrorPrefix, [&] { return service.delete_email(request.email_id); });
}

json::Value trash_email(const requests::TrashEmailRequest& request, const services::GoogleMailEmailsService& service) {
  return guarded(kErrorPrefix, [&] { return service.trash_email(request.email_id); });
}

json::Value untrash_email(const requests::UntrashEmailRequest& request,
                          const services::GoogleMailEmailsService& service) {
  return guarded(kErrorPrefix, [&] { return service.untrash_email(request.email_id); });
}

}  // namespace vesk::google_mail::helpers
