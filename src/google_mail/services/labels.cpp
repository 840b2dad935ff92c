#include "google_mail/services/labels.hpp"

#include "host/errors.hpp"

namespace vesk::google_mail::services {
namespace {

using google::client::ApiMethod;

constexpr ApiMethod kCreate{"POST", "users/{userId}/labels"};
// A change goes out as a patch: an update would replace the whole label and
// reset every property the caller did not name.
constexpr ApiMethod kPatch{"PATCH", "users/{userId}/labels/{id}"};
constexpr ApiMethod kDelete{"DELETE", "users/{userId}/labels/{id}"};
constexpr ApiMethod kList{"GET", "users/{userId}/labels"};
constexpr ApiMethod kGet{"GET", "users/{userId}/labels/{id}"};

}  // namespace

GoogleMailLabelsService::GoogleMailLabelsService(const google::credentials::GoogleCredentials& credentials,
                                                 std::shared_ptr<http::Client> http)
    : GoogleMailServiceBase(credentials, std::move(http)) {}

json::Value GoogleMailLabelsService::create_labels(const json::Object& params) const {
  return call(kCreate, {{"body", filter_none_params(params)}});
}

json::Value GoogleMailLabelsService::modify_labels(const std::string& label_id, const json::Object& params) const {
  json::Object body_params = filter_none_params(params);
  if (body_params.empty()) throw host::BadRequestException("No valid fields provided for update.");
  return call(kPatch, {{"id", label_id}, {"body", std::move(body_params)}});
}

json::Value GoogleMailLabelsService::delete_label(const std::string& label_id) const {
  (void)call(kDelete, {{"id", label_id}});
  return json::Object{{"status", "success"}, {"message", "Label " + label_id + " deleted."}};
}

json::Value GoogleMailLabelsService::list_labels() const { return call(kList, {}); }

json::Value GoogleMailLabelsService::get_label_details(const std::string& label_id) const {
  return call(kGet, {{"id", label_id}});
}

}  // namespace vesk::google_mail::services
