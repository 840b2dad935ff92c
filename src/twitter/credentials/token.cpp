#include "twitter/credentials/token.hpp"

#include "common/oauth/token_request.hpp"
#include "credentials/scopes.hpp"
#include "host/errors.hpp"
#include "http/call_time.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/token_endpoint_failure.hpp"
#include "json/members.hpp"
#include "twitter/constants.hpp"
#include "twitter/credentials/revocation.hpp"
#include "web/errors.hpp"

#include <stdexcept>

namespace vesk::twitter::credentials {
namespace {

json::Object stored_record(const host::store::ThirdPartyIntegrationAuth& integration) {
  json::Value value;
  try {
    value = json::parse(integration.auth_string.value_or(""));
  } catch (const json::ParseError&) {
    throw std::invalid_argument("The stored X credential is not JSON");
  }
  if (!value.is_object()) throw std::invalid_argument("The stored X credential is not a JSON object");
  return std::move(value.as_object());
}

// An outage at X's token endpoint (http/token_endpoint_failure.hpp): 503 with
// Retry-After, since the link itself is fine and a later try may work.
[[noreturn]] void unavailable(const std::string& message, const http::TokenFailure& failure) {
  throw web::HttpError(503, message, web::Headers{{"Retry-After", failure.retry_after_value()}});
}

http::Response send(http::Client& http, const http::Request& request) {
  try {
    return http.perform(request);
  } catch (const http::TimeoutError&) {
    unavailable("X did not answer the token request in time", http::token_endpoint_unreachable());
  } catch (const http::TransportError&) {
    unavailable("X could not be reached for the token request", http::token_endpoint_unreachable());
  }
}

// X's OAuth error code ("invalid_request") when it is one: the rest of a
// refusal's body is X's to word and is not handed on.
std::string oauth_error_code(const http::Response& response) {
  try {
    const json::Value body = response.json();
    const auto* object = body.if_object();
    const std::string code = object != nullptr ? json::text_member(*object, "error") : "";
    const bool plain = !code.empty() && code.size() <= 64 &&
                       code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
    return plain ? code : "";
  } catch (const json::ParseError&) {
    return "";
  }
}

// X answered something other than the token answer it documents: X's
// fault, and likely a passing one (a front end's page), so a later try may work.
[[noreturn]] void unreadable(const std::string& what, int status) {
  throw web::HttpError(502, "X answered the token request with " + what + "; try again later",
                       web::Headers{{"Retry-After", http::token_answer_unreadable(status).retry_after_value()}});
}

// What the user does about a grant X refused: a refused link is linked
// again; a refused renewal leaves the record standing, and while it stands a
// new link of the account is refused as one linked already.
enum class Refused { kLink, kRenewal };

[[noreturn]] void refuse(const http::Response& response, Refused refused) {
  const std::string status = std::to_string(response.status);
  const http::TokenFailure failure = http::read_token_failure(response);
  if (failure.outage()) {
    unavailable("X could not answer the token request (status " + status + "); try again later", failure);
  }
  if (failure.client_refused()) {
    // Our own client id or secret: no new link mends it, the settings do.
    throw host::VeskException("X refused this server's OAuth client (" + failure.error +
                                  "): check the settings TWITTER_CLIENT_ID and TWITTER_CLIENT_SECRET",
                              500);
  }
  const std::string code = oauth_error_code(response);
  throw host::UnauthorizedException("Failed to exchange code for token: X refused it with status " + status +
                                    (code.empty() ? "" : " (" + code + ")") +
                                    (refused == Refused::kLink ? "; link the X account again"
                                                               : "; remove the X integration, then link the account again"));
}

json::Object token_answer(const http::Response& response, Refused refused) {
  if (response.status != 200) refuse(response, refused);
  json::Value body;
  try {
    body = response.json();
  } catch (const json::ParseError&) {
    unreadable("text that is not JSON", response.status);
  }
  if (!body.is_object()) unreadable("no JSON object", response.status);
  return std::move(body.as_object());
}

// The token record of a linking answer. One without "expires_in" or a text
// "scope" is not what X documents; one without its tokens throws
// IncompleteTokenAnswer, which the caller reports in its own words.
TokenRecord record_of(const http::Response& response) {
  const json::Object answer = token_answer(response, Refused::kLink);
  try {
    return TokenRecord::from_answer(answer, common::oauth::now());
  } catch (const common::oauth::IncompleteTokenAnswer&) {
    throw;
  } catch (const std::invalid_argument& error) {
    unreadable(std::string("an answer it does not document (") + error.what() + ")", response.status);
  }
}

}  // namespace

TokenRecord TokenRecord::from_answer(const json::Object& answer, common::oauth::TimePoint now) {
  common::oauth::check_token_answer(answer, /*refresh_token_required=*/true);
  const auto expires_at = common::oauth::expiry_from_answer(answer, now);
  if (!expires_at) throw std::invalid_argument("the X token answer has no expires_in");
  const auto* scope = answer.if_contains("scope");
  if (scope == nullptr || !scope->is_string()) throw std::invalid_argument("the X token answer has no scope");
  TokenRecord out;
  for (const auto& [name, value] : answer) {
    if (name != "scope") out.record.emplace(name, value);
  }
  out.record["expires_at"] = common::oauth::format_expiry(*expires_at);
  // At every single space: "a  b" has an empty scope between a and b.
  out.scopes = vesk::credentials::split_at_every(scope->as_string(), ' ');
  return out;
}

TokenRecord TokenRecord::from_renewal(const json::Object& answer,
                                      const host::store::ThirdPartyIntegrationAuth& previous,
                                      common::oauth::TimePoint now) {
  TokenRecord out;
  for (const auto& [name, value] : answer) {
    if (name != "scope") out.record.emplace(name, value);
  }
  if (json::text_member(answer, "refresh_token").empty()) {
    // X issued no new one: the old one is still the grant's.
    const std::string kept = json::text_member(stored_record(previous), "refresh_token");
    if (!kept.empty()) out.record["refresh_token"] = kept;
  }
  auto expires_at = common::oauth::expiry_from_answer(answer, now);
  // With no access token, or no lifetime to trust, the record is due at
  // once: the next call renews with the refresh token kept here.
  if (!expires_at || json::text_member(answer, "access_token").empty()) expires_at = now;
  out.record["expires_at"] = common::oauth::format_expiry(*expires_at);
  const auto* scope = answer.if_contains("scope");
  // At every single space: "a  b" has an empty scope between a and b.
  out.scopes = scope != nullptr && scope->is_string() ? vesk::credentials::split_at_every(scope->as_string(), ' ')
                                                      : previous.auth_scopes;
  return out;
}

std::string TokenRecord::auth_string() const { return json::dump_python(record); }

std::string due_for_renewal(const host::store::ThirdPartyIntegrationAuth& integration, common::oauth::TimePoint now) {
  json::Object record = stored_record(integration);
  record["expires_at"] = common::oauth::format_expiry(now);
  return json::dump_python(record);
}

TokenRecord exchange_code(http::Client& http, const TwitterSettings& settings, const std::string& code,
                          const std::string& code_verifier, const std::string& redirect_uri) {
  // X spends the code as it answers, however late: within an account link,
  // the answer is awaited for as long as the link's step leaves room to look
  // the account up and store it.
  const http::Request request = common::oauth::token_request(
      std::string(TWITTER_TOKEN_URL),
      {{"code", code}, {"grant_type", "authorization_code"}, {"code_verifier", code_verifier},
       {"redirect_uri", redirect_uri}},
      settings.client_id, settings.client_secret,
      http::call_time_within_work(http::kLinkReserve, DEFAULT_TIMEOUT));
  return record_of(send(http, request));
}

std::string integration_access_token(const host::store::ThirdPartyIntegrationAuth& integration, http::Client& http,
                                     const TwitterSettings& settings,
                                     const common::oauth::SingleFlightRefresh& refresher) {
  const json::Object stored = stored_record(integration);
  const auto* expires_at = stored.if_contains("expires_at");
  if (expires_at == nullptr || !expires_at->is_string()) {
    throw std::invalid_argument("The stored X credential has no expiry");
  }
  const auto expiry = common::oauth::parse_expiry(expires_at->as_string());
  if (!expiry) throw std::invalid_argument("The stored X credential's expiry is unreadable");
  if (!common::oauth::needs_renewal(expiry, common::oauth::now())) {
    std::string token = json::text_member(stored, "access_token");
    if (token.empty()) throw host::NotFoundException("Failed to get access token");
    return token;
  }
  // Runs in the renewal's own step, which may outlast this call: it holds a
  // copy of the settings and the client the plugin keeps.
  const auto exchange = [&http, settings](const host::store::ThirdPartyIntegrationAuth& current) {
    const std::string refresh_token = json::text_member(stored_record(current), "refresh_token");
    if (refresh_token.empty()) throw std::invalid_argument("The stored X credential has no refresh token");
    // X spends the old refresh token as it answers, however late: the answer
    // is awaited for as long as the renewal's step leaves room to store it.
    const http::Request request = common::oauth::token_request(
        std::string(TWITTER_TOKEN_URL), {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}},
        settings.client_id, settings.client_secret,
        http::call_time_within_work(http::kStoreReserve, DEFAULT_TIMEOUT));
    // X has spent the old refresh token by now: whatever its success
    // answer holds is stored, and this call then fails if no access token came.
    const TokenRecord fresh = TokenRecord::from_renewal(token_answer(send(http, request), Refused::kRenewal), current,
                                                         common::oauth::now());
    return common::oauth::RefreshedCredential{fresh.auth_string(), fresh.scopes};
  };
  // Removed while X minted the new pair: the removal revoked the old pair and
  // never saw this one, which would otherwise stay live at X.
  const auto orphaned = [&http, settings](const common::oauth::RefreshedCredential& fresh) {
    revoke_orphaned_credential(http, settings, fresh.auth_string);
  };
  const auto renewed = refresher.refresh(integration, exchange, orphaned);
  std::string token = json::text_member(stored_record(renewed), "access_token");
  if (token.empty()) throw host::NotFoundException("Access token not found, failed to refresh token");
  return token;
}

}  // namespace vesk::twitter::credentials
