#include "google/credentials/stored_renewal.hpp"

#include "common/oauth/token_refresh.hpp"
#include "credentials/scheme.hpp"
#include "google/client/date_time.hpp"
#include "google/client/errors.hpp"
#include "google/client/token_endpoint.hpp"
#include "google/credentials/auth.hpp"
#include "google/credentials/auth_string.hpp"
#include "host/errors.hpp"
#include "http/call_time.hpp"

#include <chrono>

namespace vesk::google::credentials {
namespace {

GoogleAuthData stored_auth(const host::store::ThirdPartyIntegrationAuth& record) {
  if (!record.auth_string) {
    throw vesk::credentials::CredentialFormatError("the stored Google integration holds no credential");
  }
  return read_auth_string(*record.auth_string, false);
}

}  // namespace

host::store::ThirdPartyIntegrationAuth renew_stored_token(const host::store::ThirdPartyIntegrationAuth& stale,
                                                          http::Client& http, const GoogleClientSettings& client,
                                                          const common::oauth::SingleFlightRefresh& refresher) {
  try {
    // The renewal's step may outlast this call: it holds a copy of the client
    // settings, and the HTTP client and store the plugin keeps.
    return refresher.refresh(stale, [&, client](const host::store::ThirdPartyIntegrationAuth& current) {
      const GoogleAuthData data = stored_auth(current);
      if (!data.refresh_token || data.refresh_token->empty()) {
        throw client::GoogleAuthError("The credentials cannot be refreshed: the Google integration holds no refresh token");
      }
      // A refused grant leaves the record as it is: its owner removes it (which
      // revokes what is left at Google) and links the account again.
      // Google may rotate the refresh token as it answers, however late: the
      // answer is awaited as long as the renewal's step leaves room to store it.
      const client::TokenAnswer answer = client::refresh_access_token(
          http, client.token_uri, client.client_id, client.client_secret, *data.refresh_token,
          std::chrono::system_clock::now(), http::call_time_within_work(http::kStoreReserve, client::kTokenTimeout));
      // Google sends a new refresh token only when it rotates the old one.
      return common::oauth::RefreshedCredential{
          write_auth_string(answer.access_token, answer.refresh_token ? answer.refresh_token : data.refresh_token,
                            answer.expiry),
          answer.scopes.value_or(current.auth_scopes)};
    });
  } catch (const host::NotFoundException&) {
    throw client::GoogleAuthError(
        "The Google integration was removed while its token was being renewed; the Google account must be linked again");
  }
}

client::RenewedTokens stored_tokens(const host::store::ThirdPartyIntegrationAuth& record) {
  const GoogleAuthData data = stored_auth(record);
  client::RenewedTokens tokens;
  tokens.token = data.access_token.value_or("");
  tokens.refresh_token = data.refresh_token;
  if (data.expiry && !data.expiry->empty()) tokens.expiry = client::TimePoint(client::parse_iso8601(*data.expiry).utc());
  tokens.scopes = record.auth_scopes;
  return tokens;
}

}  // namespace vesk::google::credentials
