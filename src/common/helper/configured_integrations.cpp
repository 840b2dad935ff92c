#include "common/helper/configured_integrations.hpp"

#include "common/exception.hpp"
#include "common/helper/integration_record.hpp"
#include "handler/auth/api_key.hpp"
#include "handler/header.hpp"
#include "host/errors.hpp"
#include "host/store/third_party_integration_service.hpp"
#include "record/validate.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace vesk::common::helper {
namespace {

// A master key is the server's own, not a client's: there is no user whose
// stored credential it could act with.
class MasterKeyNotSupported : public host::VeskException {
 public:
  MasterKeyNotSupported() : host::VeskException("Master key not supported", 403) {}
};

}  // namespace

ConfiguredIntegrations::ConfiguredIntegrations(ConfigurationForm form,
                                               const host::identity::ClientAwareService& client_aware_service,
                                               const host::identity::VerifyTokenService& token_service,
                                               const host::store::ThirdPartyIntegrationService& integrations)
    : form_(std::move(form)), header_helper_(client_aware_service, token_service), integrations_(integrations) {
  if (form_.config_type == nullptr) throw std::invalid_argument("a configuration form needs its record type");
}

json::Object ConfiguredIntegrations::store_configuration(const json::Object& configuration,
                                                         const handler::ExposedDefaultHeaders& headers) const {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  const record::DynamicRecord config = record::validate(*form_.config_type, configuration);

  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = client.id;
  record.user_id = user_id;
  record.connector = form_.connector;
  record.user_identifier = std::string(config.at(form_.identifier_field).as_string());
  record.auth_string = std::string(config.at(form_.secret_field).as_string());
  host::store::ThirdPartyIntegrationAuth stored;
  try {
    stored = integrations_.create_integration(record);
  } catch (const host::VeskException& e) {
    std::throw_with_nested(host::VeskException(form_.failed_store_prefix + e.what(), e.status_code()));
  } catch (const std::exception& e) {
    std::throw_with_nested(host::VeskException(form_.failed_store_prefix + e.what(), 500));
  }
  json::Object answer;
  answer["integration_id"] = stored.id;
  answer["user_identifier"] = stored.user_identifier;
  return answer;
}

void ConfiguredIntegrations::remove(const std::string& user_identifier,
                                    const handler::ExposedDefaultHeaders& headers) const {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  try {
    integrations_.delete_integration(client.id, user_id, form_.connector, user_identifier);
  } catch (const host::NotFoundException&) {
    std::throw_with_nested(IntegrationDoesNotExistException(form_.connector, user_identifier));
  }
}

void ConfiguredIntegrations::select(const std::string& user_identifier,
                                    const handler::ExposedDefaultHeaders& headers) const {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  try {
    integrations_.set_selected_integration(client.id, user_id, form_.connector, user_identifier);
  } catch (const host::NotFoundException&) {
    std::throw_with_nested(IntegrationDoesNotExistException(form_.connector, user_identifier));
  }
}

bool ConfiguredIntegrations::has_any(const handler::ExposedDefaultHeaders& headers) const {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  return integrations_.has_integration(client.id, user_id, form_.connector);
}

json::Object ConfiguredIntegrations::get(const std::string& user_identifier,
                                         const handler::ExposedDefaultHeaders& headers) const {
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  if (!client.can_get_integrations) throw host::UnauthorizedException("Client is not authorized to get integrations");
  const auto record = integrations_.get_integration(client.id, user_id, form_.connector, user_identifier);
  if (!record) throw IntegrationDoesNotExistException(form_.connector, user_identifier);
  std::optional<std::string> shown;
  if (record->auth_string) shown = std::string(kMaskedSecret);
  return integration_record_json(*record, shown);
}

host::store::ThirdPartyIntegrationAuth ConfiguredIntegrations::resolve(
    const handler::ExposedDefaultHeaders& headers) const {
  if (handler::ApiKeyAuthenticationSchema::is_master_key(headers.x_api_key)) throw MasterKeyNotSupported();
  const auto [client, user_id] = header_helper_.get_client_and_user_id_from_http_headers(headers);
  auto record =
      integrations_.get_specific_or_default_integration(client.id, user_id, form_.connector, headers.x_vesk_integration);
  if (!record) throw IntegrationDoesNotExistException(form_.connector, headers.x_vesk_integration);
  return std::move(*record);
}

}  // namespace vesk::common::helper
