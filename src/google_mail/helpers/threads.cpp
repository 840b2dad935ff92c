#include "google_mail/helpers/threads.hpp"

#include "google_mail/helpers/emails.hpp"
#include "google_mail/requests/threads.hpp"
#include "google_mail/services/threads.hpp"

namespace vesk::google_mail::helpers {

json::Value list_threads(const requests::ListThreadsRequest& request,
                         const services::GoogleMailThreadsService& service) {
  return service.list_threads({{"includeSpamTrash", or_null(request.include_spam_trash)},
                               {"labelIds", or_null(request.label_ids)},
                               {"maxResults", or_null(request.max_results)},
                               {"pageToken", or_null(request.page_token)},
                               {"q", or_null(request.query)}});
}

json::Value thread_details(const requests::GetThreadDetailsRequest& request,
                           const services::GoogleMailThreadsService& service) {
  const bool has_headers = request.metadata_headers && !request.metadata_headers->empty();
  const bool has_format = request.format && !request.format->empty();
  json::Value answer = service.thread_details(
      {{"id", request.thread_id.empty() ? json::Value(nullptr) : json::Value(request.thread_id)},
       {"format", has_format ? *request.format : std::string("full")},
       {"metadataHeaders", has_headers ? or_null(request.metadata_headers) : json::Value(nullptr)}});
  return decoded_if(request.decode.value_or(false), std::move(answer));
}

json::Value modify_thread(const requests::ModifyThreadLabelsRequest& request,
                          const services::GoogleMailThreadsService& service) {
  return service.modify_thread(request.thread_id, {{"addLabelIds", or_null(request.add_labels)},
                                                   {"removeLabelIds", or_null(request.remove_labels)}});
}

}  // namespace vesk::google_mail::helpers
