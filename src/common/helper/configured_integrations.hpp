#pragma once
// The integrations of plugins whose users store a credential through a
// configuration form (an API key or a token with a name for it) instead of an
// OAuth flow. One object per plugin does every integration operation of that
// plugin and turns a caller's headers into the stored record its routes act
// with; the plugins differ only in their configuration record and messages.

#include "common/helper/header.hpp"
#include "host/store/third_party_integration_auth.hpp"
#include "json/json.hpp"

#include <string>

namespace vesk::handler {
struct ExposedDefaultHeaders;
}  // namespace vesk::handler
namespace vesk::host::store {
class ThirdPartyIntegrationService;
}  // namespace vesk::host::store
namespace vesk::record {
class RecordType;
}  // namespace vesk::record

namespace vesk::common::helper {

struct ConfigurationForm {
  // The plugin's name: the connector its records are stored under.
  std::string connector;
  // The record a configuration must validate into; it holds both fields below
  // as required texts.
  const record::RecordType* config_type = nullptr;
  // The configuration field stored as the credential (`auth_string`).
  std::string secret_field;
  // The configuration field stored as `user_identifier`.
  std::string identifier_field;
  // Begins the message of a store that failed ("Failed to create ... integration: ").
  std::string failed_store_prefix;
};

// What a stored credential reads as when its owner asks for the record.
inline constexpr std::string_view kMaskedSecret = "********";

class ConfiguredIntegrations {
 public:
  // Keeps references: the services must outlive this object.
  ConfiguredIntegrations(ConfigurationForm form, const host::identity::ClientAwareService& client_aware_service,
                         const host::identity::VerifyTokenService& token_service,
                         const host::store::ThirdPartyIntegrationService& integrations);

  [[nodiscard]] const ConfigurationForm& form() const noexcept { return form_; }

  // Stores the configuration as one record with no scopes; answers
  // {"integration_id", "user_identifier"} of the stored record. The caller is
  // resolved first (the header helper's errors), then the configuration is
  // validated (record::ValidationError, 422; entries that name no field are
  // ignored), and only then the store is asked; its refusal comes back as a
  // VeskException with its status (409 for an identifier the user already
  // holds, 500 for anything but a VeskException) and the failed-store prefix
  // followed by its message. Nothing is sent to the outside service.
  [[nodiscard]] json::Object store_configuration(const json::Object& configuration,
                                                 const handler::ExposedDefaultHeaders& headers) const;
  // IntegrationDoesNotExistException (404) when the user holds no integration
  // of that identifier.
  void remove(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) const;
  void select(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) const;
  // Whether the user holds any integration of the plugin.
  [[nodiscard]] bool has_any(const handler::ExposedDefaultHeaders& headers) const;
  // The record with its credential masked (kMaskedSecret), only for clients
  // allowed to read integrations (UnauthorizedException otherwise);
  // IntegrationDoesNotExistException when there is none.
  [[nodiscard]] json::Object get(const std::string& user_identifier,
                                 const handler::ExposedDefaultHeaders& headers) const;

  // The record a route acts with: the one named by "x-vesk-integration", else
  // the selected or latest one. A master key is refused (403 "Master key not
  // supported") before any host service is asked, since it acts for no user;
  // then the header helper's errors; IntegrationDoesNotExistException (404,
  // the named identifier or "None") when there is no such record.
  [[nodiscard]] host::store::ThirdPartyIntegrationAuth resolve(const handler::ExposedDefaultHeaders& headers) const;

 private:
  ConfigurationForm form_;
  HeaderHelper header_helper_;
  const host::store::ThirdPartyIntegrationService& integrations_;
};

}  // namespace vesk::common::helper
