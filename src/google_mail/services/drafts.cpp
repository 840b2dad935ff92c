#include "google_mail/services/drafts.hpp"

namespace vesk::google_mail::services {
namespace {

using google::client::ApiMethod;

constexpr ApiMethod kCreate{"POST", "users/{userId}/drafts"};
constexpr ApiMethod kGet{"GET", "users/{userId}/drafts/{id}"};
constexpr ApiMethod kUpdate{"PUT", "users/{userId}/drafts/{id}"};
constexpr ApiMethod kList{"GET", "users/{userId}/drafts"};
constexpr ApiMethod kSend{"POST", "users/{userId}/drafts/send"};

}  // namespace

GoogleMailDraftsService::GoogleMailDraftsService(const google::credentials::GoogleCredentials& credentials,
                                                 std::shared_ptr<http::Client> http)
    : GoogleMailServiceBase(credentials, std::move(http)) {}

json::Value GoogleMailDraftsService::create_draft(const json::Object& params) const {
  return call(kCreate, {{"body", filter_none_params(params)}});
}

json::Value GoogleMailDraftsService::get_draft(const json::Object& params) const { return call(kGet, params); }

json::Value GoogleMailDraftsService::modify_draft(const std::string& id, const json::Object& params) const {
  return call(kUpdate, {{"id", id}, {"body", filter_none_params(params)}});
}

json::Value GoogleMailDraftsService::list_drafts(const json::Object& params) const {
  return call(kList, filter_none_params(params));
}

json::Value GoogleMailDraftsService::send_draft(const json::Object& params) const {
  return call(kSend, {{"body", params}});
}

}  // namespace vesk::google_mail::services
