#pragma once
// The renewal of a stored Google integration's token. Every request of the
// user reads the same record, and the caller may hang up while Google answers:
// so the renewal is made once among all requests (and all processes sharing
// the cache) that find the token due, and Google's answer is stored whatever
// became of the request that asked (common::oauth::SingleFlightRefresh).

#include "google/client/user_credentials.hpp"
#include "host/store/third_party_integration_auth.hpp"

namespace vesk::http {
class Client;
}
namespace vesk::common::oauth {
class SingleFlightRefresh;
}

namespace vesk::google::credentials {

struct GoogleClientSettings;

// The record of `stale` as stored once its token is renewed (by this call or
// by a concurrent one). A failed renewal changes nothing stored: it throws
// client::GoogleGrantRefused when Google refused the grant (the account must
// be linked again), client::GoogleTokenEndpointUnavailable when Google could
// not answer, client::GoogleAuthError when the record holds no refresh token
// or was removed meanwhile.
[[nodiscard]] host::store::ThirdPartyIntegrationAuth renew_stored_token(
    const host::store::ThirdPartyIntegrationAuth& stale, http::Client& http, const GoogleClientSettings& client,
    const common::oauth::SingleFlightRefresh& refresher);

// The tokens of a stored record, for a user credential to take on.
[[nodiscard]] client::RenewedTokens stored_tokens(const host::store::ThirdPartyIntegrationAuth& record);

}  // namespace vesk::google::credentials
