#include "google_mail/services/threads.hpp"

#include "host/errors.hpp"

namespace vesk::google_mail::services {
namespace {

using google::client::ApiMethod;

constexpr ApiMethod kList{"GET", "users/{userId}/threads"};
constexpr ApiMethod kGet{"GET", "users/{userId}/threads/{id}"};
constexpr ApiMethod kModify{"POST", "users/{userId}/threads/{id}/modify"};

}  // namespace

GoogleMailThreadsService::GoogleMailThreadsService(const google::credentials::GoogleCredentials& credentials,
                                                   std::shared_ptr<http::Client> http)
    : GoogleMailServiceBase(credentials, std::move(http)) {}

json::Value GoogleMailThreadsService::list_threads(const json::Object& params) const {
  return call(kList, filter_none_params(params));
}

json::Value GoogleMailThreadsService::thread_details(const json::Object& params) const {
  json::Object kept = filter_none_params(params);
  if (!kept.contains("id")) throw host::BadRequestException("Missing required parameter \"id\" of the thread");
  return call(kGet, std::move(kept));
}

json::Value GoogleMailThreadsService::modify_thread(const std::string& thread_id, const json::Object& params) const {
  return call(kModify, {{"id", thread_id}, {"body", params}});
}

}  // namespace vesk::google_mail::services
