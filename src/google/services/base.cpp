#include "google/services/base.hpp"

#include "google/auth/auth.hpp"

namespace vesk::google::services {

GoogleServiceBase::GoogleServiceBase(const auth::GoogleCredentials& credentials, std::shared_ptr<http::Client> http,
                                     std::string_view name, std::string_view version)
    : service_(client::ApiClient::build(name, version, credentials.get_credentials(), std::move(http))) {}

json::Object GoogleServiceBase::filter_none_params(const json::Object& params) {
  json::Object out;
  for (const auto& entry : params) {
    if (!entry.value().is_null()) out.emplace(entry.key(), entry.value());
  }
  return out;
}

}  // namespace vesk::google::services
