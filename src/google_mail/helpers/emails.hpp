#pragma once
// The message operations: each turns its request record into one call of the
// message service and answers Gmail's JSON unchanged. Every failure leaves as
// GmailValueError "An error occurred: ..." with the failure's status.

#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::google_mail::requests {
struct CreateEmailsRequest;
struct ListEmailsRequest;
struct GetEmailDetailsRequest;
struct ModifyEmailRequest;
struct DeleteEmailRequest;
struct TrashEmailRequest;
struct UntrashEmailRequest;
}  // namespace vesk::google_mail::requests

namespace vesk::google_mail::services {
class GoogleMailEmailsService;
}

namespace vesk::google_mail::helpers {

// Builds the message (signature placed when asked; sender "me" unless one is
// given) and sends it, in the thread when one is named. A recipient that is
// no address refuses the send (400) rather than dropping the list.
[[nodiscard]] json::Value send_email(const requests::CreateEmailsRequest& request,
                                     const services::GoogleMailEmailsService& service);
// The signature of the account's default alias or of `user_email`; empty when
// there is none or the aliases cannot be read (the mail then goes without).
[[nodiscard]] std::string get_user_signature(const services::GoogleMailEmailsService& service,
                                             std::string_view user_email);
[[nodiscard]] json::Value list_emails(const requests::ListEmailsRequest& request,
                                      const services::GoogleMailEmailsService& service);
[[nodiscard]] json::Value get_email_details(const requests::GetEmailDetailsRequest& request,
                                            const services::GoogleMailEmailsService& service);
[[nodiscard]] json::Value modify_email(const requests::ModifyEmailRequest& request,
                                       const services::GoogleMailEmailsService& service);
[[nodiscard]] json::Value delete_email(const requests::DeleteEmailRequest& request,
                                       const services::GoogleMailEmailsService& service);
[[nodiscard]] json::Value trash_email(const requests::TrashEmailRequest& request,
                                      const services::GoogleMailEmailsService& service);
[[nodiscard]] json::Value untrash_email(const requests::UntrashEmailRequest& request,
                                        const services::GoogleMailEmailsService& service);

// `value` as JSON: the text, or null when absent.
template <class T>
[[nodiscard]] json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}
[[nodiscard]] json::Value or_null(const std::optional<std::vector<std::string>>& values);

// A decoded copy of a message, thread or draft answer when `decode` is set and
// the answer is not empty; the answer itself otherwise.
[[nodiscard]] json::Value decoded_if(bool decode, json::Value answer);

}  // namespace vesk::google_mail::helpers
