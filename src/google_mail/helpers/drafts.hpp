#pragma once
// The draft operations. Writing a draft builds its message from the request,
// always from the account's own address and without threading headers;
// failures of writing leave as GmailValueError "An error occurred: ...", while
// reading, listing and sending let Gmail's errors through unchanged.

#include "json/json.hpp"

#include <string_view>

namespace vesk::google_mail::requests {
struct BaseEmailRequest;
struct CreateDraftRequest;
struct ModifyDraftRequest;
struct ListDraftRequest;
struct SendDraftRequest;
struct GetDraftRequest;
}  // namespace vesk::google_mail::requests

namespace vesk::google_mail::services {
class GoogleMailDraftsService;
}

namespace vesk::google_mail::helpers {

inline constexpr std::string_view kDraftFieldRequired =
    "A field is required. Try to fill in the mail_to, mail_subject, or mail_body field.";

[[nodiscard]] json::Value create_draft(const requests::CreateDraftRequest& request,
                                       const services::GoogleMailDraftsService& service);
// Replaces the draft's whole message with one built from this request alone.
[[nodiscard]] json::Value modify_draft(const requests::ModifyDraftRequest& request,
                                       const services::GoogleMailDraftsService& service);
[[nodiscard]] json::Value list_drafts(const requests::ListDraftRequest& request,
                                      const services::GoogleMailDraftsService& service);
[[nodiscard]] json::Value send_draft(const requests::SendDraftRequest& request,
                                     const services::GoogleMailDraftsService& service);
[[nodiscard]] json::Value get_draft(const requests::GetDraftRequest& request,
                                    const services::GoogleMailDraftsService& service);

}  // namespace vesk::google_mail::helpers
