#include "google/route_deps.hpp"

#include "credentials/scheme.hpp"
#include "common/caller_integration.hpp"
#include "google/credentials/auth.hpp"
#include "google/credentials/auth_string.hpp"
#include "google/credentials/service_account.hpp"
#include "google/credentials/stored_renewal.hpp"
#include "google/client/user_credentials.hpp"
#include "host/errors.hpp"
#include "host/store/third_party_integration_service.hpp"

namespace vesk::google {

CredentialsSource stored_integration_credentials(const host::store::ThirdPartyIntegrationService& store,
                                                 std::string connector,
                                                 std::shared_ptr<const DefaultCredentials> defaults,
                                                 credentials::ClientSettingsPtr client,
                                                 std::shared_ptr<const common::oauth::SingleFlightRefresh> refresher) {
  return [&store, connector = std::move(connector), defaults = std::move(defaults), client = std::move(client),
          refresher = std::move(refresher)](const common::Caller& caller) -> CredentialsPtr {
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
    // Every request of the user reads this record: the token is renewed
    // through the store, once among them all, and the request goes on with
    // what was stored. The record as last stored goes along, since one
    // request may renew more than once (a token Google refused after a renewal).
    auto latest = std::make_shared<host::store::ThirdPartyIntegrationAuth>(integration);
    credentials->set_renewer([client, refresher, latest](http::Client& http) {
      // Called under the user credential's lock: one renewal of this request at a time.
      *latest = credentials::renew_stored_token(*latest, http, *client, *refresher);
      return credentials::stored_tokens(*latest);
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
