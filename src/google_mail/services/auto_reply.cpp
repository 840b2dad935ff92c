#include "google_mail/services/auto_reply.hpp"

namespace vesk::google_mail::services {
namespace {

using google::client::ApiMethod;

constexpr ApiMethod kGet{"GET", "users/{userId}/settings/vacation"};
constexpr ApiMethod kUpdate{"PUT", "users/{userId}/settings/vacation"};

}  // namespace

GoogleMailAutoReplyService::GoogleMailAutoReplyService(const google::credentials::GoogleCredentials& credentials,
                                                       std::shared_ptr<http::Client> http)
    : GoogleMailServiceBase(credentials, std::move(http)) {}

json::Value GoogleMailAutoReplyService::get_auto_reply() const { return call(kGet, {}); }

json::Value GoogleMailAutoReplyService::set_auto_reply(const json::Object& params) const {
  return call(kUpdate, {{"body", filter_none_params(params)}});
}

}  // namespace vesk::google_mail::services
