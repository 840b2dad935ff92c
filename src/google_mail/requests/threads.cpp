#include "google_mail/requests/threads.hpp"

#include "google_mail/requests/mailbox_records.hpp"

namespace vesk::google_mail::requests {

const record::RecordType& ListThreadsRequest::record_type() {
  using R = ListThreadsRequest;
  static const auto type = list_fields(record::Record<R>("ListThreadsRequest")
                                           .description("List Threads request model.")
                                           .base<handler::BaseRequestModel>(),
                                       "threads")
                               .build();
  return *type;
}

const record::RecordType& GetThreadDetailsRequest::record_type() {
  using R = GetThreadDetailsRequest;
  static const auto type =
      details_fields(record::Record<R>("GetThreadDetailsRequest")
                         .description("Get Thread Details request model.")
                         .base<handler::BaseRequestModel>()
                         .field(&R::thread_id, "thread_id", {.description = "ID of the thread to retrieve."}),
                     "thread", "Format of the thread. Can be 'full', 'metadata', or 'minimal'.",
                     {"full", "metadata", "minimal"})
          .build();
  return *type;
}

const record::RecordType& ModifyThreadLabelsRequest::record_type() {
  using R = ModifyThreadLabelsRequest;
  static const auto type =
      label_change_fields(record::Record<R>("ModifyThreadLabelsRequest")
                              .description("Modify Thread Labels request model.")
                              .base<handler::BaseRequestModel>()
                              .field(&R::thread_id, "thread_id", {.description = "ID of the thread to modify."}),
                          "thread")
          .build();
  return *type;
}

}  // namespace vesk::google_mail::requests
