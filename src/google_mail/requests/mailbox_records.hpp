#pragma once
// The fields of mailbox_fields.hpp's members, with the same texts for e-mails
// and threads but for the noun ("Emails"/"threads", "email"/"thread"). Each
// record adds them where its own property order has them.

#include "google_mail/requests/formats.hpp"
#include "google_mail/requests/mailbox_fields.hpp"
#include "record/typed_record.hpp"

#include <string>
#include <utility>

namespace vesk::google_mail::requests {

template <class R>
record::Record<R>& list_fields(record::Record<R>& record, const std::string& noun) {
  return record
      .field(&R::include_spam_trash, "include_spam_trash",
             {.default_value = false, .description = "Include " + noun + " in spam and trash."})
      .field(&R::label_ids, "label_ids", defaults_to_null("Only return " + noun + " with these label IDs."))
      .field(&R::max_results, "max_results", defaults_to_null("Maximum number of " + noun + " to return."))
      .field(&R::page_token, "page_token", defaults_to_null("Page token to retrieve the next page of results."))
      .field(&R::query, "query",
             defaults_to_null("Only return " + noun +
                    " matching the specified query.             For more information, see the Gmail API documentation."));
}

// `formats`: the formats Gmail serves for this kind, as the description names them.
template <class R>
record::Record<R>& details_fields(record::Record<R>& record, const std::string& noun, std::string format_description,
                                  json::Array formats) {
  return record
      .field(&R::format, "format",
             {.default_value = "full",
              .description = std::move(format_description),
              .type = optional_literal(std::move(formats))})
      .field(&R::metadata_headers, "metadata_headers",
             defaults_to_null("List of headers to return in the metadata format."))
      .field(&R::decode, "decode",
             {.default_value = false,
              .description = "Decode the " + noun + " body.             If set to True, the " + noun +
                             " body will be decoded from base64url encoding,                 you will get the " +
                             noun + " body as a string."});
}

template <class R>
record::Record<R>& label_change_fields(record::Record<R>& record, const std::string& noun) {
  return record.field(&R::add_labels, "add_labels", defaults_to_null("List of labels to add to the " + noun + "."))
      .field(&R::remove_labels, "remove_labels", defaults_to_null("List of labels to remove from the " + noun + "."));
}

}  // namespace vesk::google_mail::requests
