#include "google_mail/requests/auto_reply.hpp"

#include "google_mail/requests/formats.hpp"
#include "record/typed_record.hpp"

namespace vesk::google_mail::requests {

const record::RecordType& SetAutoReplySettingsRequest::record_type() {
  using R = SetAutoReplySettingsRequest;
  static const auto type =
      record::Record<R>("SetAutoReplySettingsRequest")
          .description("Set Auto Reply Settings request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::enable_auto_reply, "enable_auto_reply",
                 {.default_value = false,
                  .description = "True or False.             Flag that determines whether the auto-reply feature is enabled or disabled.             If this is set to False, the auto-reply feature will be disabled and no auto-replies will be sent."})
          .field(&R::response_subject, "response_subject",
                 defaults_to_null("Optional text to prepend to the subject line in vacation responses. <br>             In order to enable auto-replies, either the response subject or the response body must be nonempty."))
          .field(&R::response_body, "response_body", defaults_to_null("Response body in plain text format."))
          .field(&R::response_body_html, "response_body_html",
                 defaults_to_null("Response body in HTML format.             Gmail will sanitize the HTML before storing it.             If both `response_body_plain_text` and `response_body_html` are specified,             `response_body_html` will be used."))
          .field(&R::restrict_to_contacts, "restrict_to_contacts",
                 {.default_value = false,
                  .description = "True or False.             Flag that determines whether responses are sent to recipients who are not in the user's list of contacts."})
          .field(&R::restrict_to_domain, "restrict_to_domain",
                 {.default_value = false,
                  .description = "True or False.             Flag that determines whether responses are sent to recipients who are outside of the user's domain.             This feature is only available for Google Workspace users."})
          .field(&R::start_time, "start_time",
                 defaults_to_null("String format (yyyy-mm-dd) timestamp in milliseconds.\n             An optional start time for sending auto-replies (epoch ms).             When this is specified, Gmail will automatically reply only to             messages that it receives after the start time.             If both `startTime` and `endTime` are specified, `startTime` must precede `endTime`.             The date is read in UTC unless an offset follows it, such as '2023-05-15+02:00'."))
          .field(&R::end_time, "end_time",
                 defaults_to_null("String format (yyyy-mm-dd) timestamp in milliseconds.\n             An optional end time for sending auto-replies (epoch ms).             When this is specified, Gmail will automatically reply only to             messages that it receives before the end time.             If both `startTime` and `endTime` are specified, `startTime` must precede `endTime`.             The given date is the last day with auto-replies: they cease at the midnight that ends it,             in UTC unless an offset follows the date, such as '2023-05-15+02:00'.             For example, if `endTime` is set to '2023-05-15', the last auto-replies are sent on '2023-05-15'."))
          .build();
  return *type;
}

}  // namespace vesk::google_mail::requests
