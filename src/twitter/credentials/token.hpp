#pragma once
// The X token record (an X integration's stored credential) and the calls at
// X's OAuth 2.0 endpoints.
//
// Token record: the token endpoint's JSON answer in its order without
// "scope" (which becomes the integration's scopes, split at single spaces)
// and with "expires_at" added: now + "expires_in" in UTC
// (common/oauth/expiry.hpp). Written on one line with ", " and ": ",
// non-ASCII escaped.

#include "common/oauth/expiry.hpp"
#include "common/oauth/token_refresh.hpp"
#include "host/store/third_party_integration_auth.hpp"
#include "json/json.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vesk::http {
class Client;
}

namespace vesk::twitter::credentials {

struct TwitterSettings {
  // TWITTER_CLIENT_ID, TWITTER_CLIENT_SECRET: the OAuth client.
  std::string client_id;
  std::string client_secret;
};

// The record and the scopes of one token answer.
struct TokenRecord {
  json::Object record;
  std::vector<std::string> scopes;

  // A linking answer: the whole answer is required. Throws
  // common::oauth::IncompleteTokenAnswer when it lacks a usable (non-empty
  // text) access or refresh token, std::invalid_argument when it lacks a
  // numeric "expires_in" or a text "scope". The lifetime is believed as
  // sent, bounded only to what a stored date holds (credentials::read_expires_in).
  [[nodiscard]] static TokenRecord from_answer(const json::Object& answer, common::oauth::TimePoint now);

  // A renewal answer, in place of `previous` (the stored record and scopes).
  // X has spent the old refresh token by the time it answers, so every
  // success answer is kept, whatever it lacks: without a new refresh token
  // the stored one stays in the record (RFC 6749 section 6), without
  // "scope" (or with one that is not text) the stored scopes stay, and
  // without a usable access token or a numeric "expires_in" the record
  // expires at `now`, so the next call renews.
  [[nodiscard]] static TokenRecord from_renewal(const json::Object& answer,
                                                const host::store::ThirdPartyIntegrationAuth& previous,
                                                common::oauth::TimePoint now);

  [[nodiscard]] std::string auth_string() const;
};

// The stored credential of `integration` (a token record) due for renewal at
// `now`: the next call renews with its refresh token rather than present its
// access token. Throws std::invalid_argument for a credential that is not a
// JSON object.
[[nodiscard]] std::string due_for_renewal(const host::store::ThirdPartyIntegrationAuth& integration,
                                          common::oauth::TimePoint now);

// Exchanges an authorization code (PKCE): the form "code", "grant_type",
// "code_verifier", "redirect_uri" with Basic client authentication, waiting
// for X as long as the current work's time leaves room to look the account up
// and store it (http/call_time.hpp; DEFAULT_TIMEOUT without a deadline).
// A refusal is UnauthorizedException "Failed to exchange code for token: "
// with X's status and OAuth error code (never X's whole body) and a request to
// link the account again; an outage (no answer, 429, 5xx,
// "temporarily_unavailable") is a web::HttpError 503 with Retry-After (try
// later); a success that is not the token answer X documents a web::HttpError
// 502 with Retry-After; X refusing this server's client ("invalid_client",
// "unauthorized_client") a 500 VeskException naming TWITTER_CLIENT_ID and
// TWITTER_CLIENT_SECRET.
[[nodiscard]] TokenRecord exchange_code(http::Client& http, const TwitterSettings& settings, const std::string& code,
                                        const std::string& code_verifier, const std::string& redirect_uri);

// The access token to act with for a stored X integration, renewed first
// (once among concurrent callers) when it has expired or is about to; the
// renewal waits for X as long as its step lives and stores what X answers
// even when this caller was answered first (SingleFlightRefresh). A renewal
// X refuses fails as exchange_code does, and nothing is stored; every
// success answer is stored (TokenRecord::from_renewal), and one without a
// usable access token then fails with NotFoundException "Access token not
// found, failed to refresh token". NotFoundException "Failed to get access
// token" for a stored record without one. When the integration was removed
// while X minted the new pair, that pair is revoked (whatever became of this
// caller) and the call fails with NotFoundException. A renewal X refuses
// asks the user to remove the integration before linking the account again:
// a new link is refused while the record stands.
[[nodiscard]] std::string integration_access_token(const host::store::ThirdPartyIntegrationAuth& integration,
                                                   http::Client& http, const TwitterSettings& settings,
                                                   const common::oauth::SingleFlightRefresh& refresher);

}  // namespace vesk::twitter::credentials
