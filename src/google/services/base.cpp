#include "google/services/base.hpp"

#include "google/credentials/auth.hpp"
#include "host/config_service.hpp"

#include <stdexcept>
#include <string>

namespace vesk::google::services {

GoogleServiceBase::GoogleServiceBase(const credentials::GoogleCredentials& credentials, std::shared_ptr<http::Client> http,
                                     std::string_view name, std::string_view version)
    : service_(client::ApiClient::build(name, version, credentials.get_credentials(), std::move(http))) {
  // A service-account credential belongs to no OAuth client: the default cap.
  const auto& client = credentials.client_settings();
  service_.set_max_transfer_bytes(client ? client->max_transfer_bytes : client::kDefaultMaxTransferBytes);
}

json::Object GoogleServiceBase::filter_none_params(const json::Object& params) {
  json::Object out;
  for (const auto& entry : params) {
    if (!entry.value().is_null()) out.emplace(entry.key(), entry.value());
  }
  return out;
}

}  // namespace vesk::google::services
