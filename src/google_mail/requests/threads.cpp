#include "google_mail/requests/threads.hpp"

#include "google_mail/requests/formats.hpp"
#include "record/typed_record.hpp"

namespace vesk::google_mail::requests {

const record::RecordType& ListThreadsRequest::record_type() {
  using R = ListThreadsRequest;
  static const auto type =
      record::Record<R>("ListThreadsRequest")
          .description("List Threads request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::include_spam_trash, "include_spam_trash",
                 {.default_value = false, .description = "Include threads in spam and trash."})
          .field(&R::label_ids, "label_ids", absent("Only return threads with these label IDs."))
          .field(&R::max_results, "max_results", absent("Maximum number of threads to return."))
          .field(&R::page_token, "page_token", absent("Page token to retrieve the next page of results."))
          .field(&R::query, "query",
                 absent("Only return threads matching the specified query.             For more information, see the Gmail API documentation."))
          .build();
  return *type;
}

const record::RecordType& GetThreadDetailsRequest::record_type() {
  using R = GetThreadDetailsRequest;
  static const auto type =
      record::Record<R>("GetThreadDetailsRequest")
          .description("Get Thread Details request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::thread_id, "thread_id", {.description = "ID of the thread to retrieve."})
          .field(&R::format, "format",
                 {.default_value = "full",
                  .description = "Format of the thread. Can be 'full', 'metadata', or 'minimal'.",
                  .type = optional_literal({"full", "metadata", "minimal"})})
          .field(&R::metadata_headers, "metadata_headers", absent("List of headers to return in the metadata format."))
          .field(&R::decode, "decode",
                 {.default_value = false,
                  .description = "Decode the thread body.             If set to True, the thread body will be decoded from base64url encoding,                 you will get the thread body as a string."})
          .build();
  return *type;
}

const record::RecordType& ModifyThreadLabelsRequest::record_type() {
  using R = ModifyThreadLabelsRequest;
  static const auto type = record::Record<R>("ModifyThreadLabelsRequest")
                               .description("Modify Thread Labels request model.")
                               .base<handler::BaseRequestModel>()
                               .field(&R::thread_id, "thread_id", {.description = "ID of the thread to modify."})
                               .field(&R::add_labels, "add_labels", absent("List of labels to add to the thread."))
                               .field(&R::remove_labels, "remove_labels",
                                      absent("List of labels to remove from the thread."))
                               .build();
  return *type;
}

}  // namespace vesk::google_mail::requests
