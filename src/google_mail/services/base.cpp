#include "google_mail/services/base.hpp"

#include <stdexcept>

namespace vesk::google_mail::services {
namespace {

constexpr google::client::ApiMethod kGetProfile{"GET", "users/{userId}/profile"};

}  // namespace

GoogleMailServiceBase::GoogleMailServiceBase(const google::credentials::GoogleCredentials& credentials,
                                             std::shared_ptr<http::Client> http)
    : GoogleServiceBase(credentials, std::move(http), name, version) {}

json::Value GoogleMailServiceBase::call(const google::client::ApiMethod& method, json::Object params) const {
  params["userId"] = kMe;
  return service().request(method, std::move(params)).execute();
}

json::Value GoogleMailServiceBase::get_profile() const { return call(kGetProfile, {}); }

std::string GoogleMailServiceBase::profile_address() const {
  const json::Value profile = get_profile();
  const auto* object = profile.if_object();
  const auto* address = object != nullptr ? object->if_contains("emailAddress") : nullptr;
  if (address == nullptr || !address->is_string()) throw std::runtime_error("the Gmail profile has no 'emailAddress'");
  return std::string(address->as_string());
}

}  // namespace vesk::google_mail::services
