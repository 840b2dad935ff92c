#include "google/route_deps.hpp"

#include "credentials/scheme.hpp"
#include "common/caller_integration.hpp"
#include "google/credentials/auth.hpp"
#include "google/credentials/auth_string.hpp"
#include "google/credentials/service_account.hpp"
#include "google/client/user_credentials.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/store/third_party_integration_service.hpp"

namespace vesk::google {

CredentialsSource stored_integration_credentials(const host::store::ThirdPartyIntegrationService& store,
                                                 std::string connector,
                                                 std::shared_ptr<const DefaultCredentials> defaults,
                                                 credentials::ClientSettingsPtr client) {
  return [&store, connector = std::move(connector), defaults = std::move(defaults),
          client = std::move(client)](const common::Caller& caller) -> CredentialsPtr {
    if (caller.is_master_key()) {
      auto fallback = defaults ? defaults->get() : nullptr;
      if (!fallback) throw host::UnauthorizedException("No default Google credentials are set up for master keys");
      return fallback;
    }
    const auto integration = common::caller_integration(store, connector, caller);
    if (!integration.auth_string) {
      throw vesk::credentials::CredentialFormatError("the stored Google integration holds no credential");
    }
    auto data = credentials::read_auth_string(*integration.auth_string, true);
    auto credentials = std::make_shared<credentials::GoogleCredentials>(std::move(data.access_token),
                                                                 std::move(data.refresh_token), data.expiry, client);
    // A token renewed during the request is stored, so the next request starts
    // with it instead of paying for another refresh.
    credentials->set_refresh_listener([&store, record = integration](const client::UserCredentials& renewed) {
      try {
        (void)store.update_integration_auth(
            record, credentials::write_auth_string(renewed.token().value_or(""), renewed.refresh_token(), renewed.expiry()),
            record.auth_scopes);
      } catch (const std::exception&) {
        // The request has its token; only the next one pays for a refresh.
        host::logger("google")->warn("Storing a renewed Google token for integration {} failed", record.id);
      }
    });
    return credentials;
  };
}

CredentialsSource service_account_credentials(std::vector<std::string> scopes,
                                              std::shared_ptr<const credentials::ServiceAccountSetting> account,
                                              std::shared_ptr<client::ServiceAccountTokenCache> token_cache) {
  return [scopes = std::move(scopes), account = std::move(account),
          token_cache = std::move(token_cache)](const common::Caller& caller) -> CredentialsPtr {
    if (!caller.is_master_key()) (void)caller.client();
    return std::make_shared<credentials::ServiceAccountGoogleCredentials>(account, scopes, token_cache);
  };
}

}  // namespace vesk::google
