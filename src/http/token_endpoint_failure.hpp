#pragma once
// What an OAuth 2.0 token endpoint's failure means for the link it was asked
// about, read the same way for every provider. A refused grant ("invalid_grant":
// revoked, expired, or a refresh token already rotated away) ends the link: its
// owner must link the account again. An outage (no answer, 5xx, 429,
// "temporarily_unavailable") says nothing about the link: the same request may
// pass later, so the link stays as it is. A refused client ("invalid_client",
// "unauthorized_client": our own client id or secret) is a fault of this
// server's settings, which no new link mends. An answer of a shape the
// provider does not document (a page of HTML where a token answer belongs) is
// the provider's fault and says nothing of the link either. Anything else (a
// malformed request) is a fault of ours or the provider's, not of the link.

#include "http/response.hpp"

#include <chrono>
#include <string>

namespace vesk::http {

enum class TokenFailureKind { grant_refused, outage, client_refused, unreadable_answer, request_refused };

struct TokenFailure {
  TokenFailureKind kind = TokenFailureKind::outage;
  int status = 0;     // the endpoint's status; 0 when no answer came
  std::string error;  // the OAuth error code, when the answer held a plain one
  // When to ask again (outages): the endpoint's Retry-After in seconds when it
  // sent one that reads as such, else a short default.
  std::chrono::seconds retry_after{kDefaultRetryAfter};

  static constexpr std::chrono::seconds kDefaultRetryAfter{5};

  [[nodiscard]] bool grant_refused() const noexcept { return kind == TokenFailureKind::grant_refused; }
  [[nodiscard]] bool outage() const noexcept { return kind == TokenFailureKind::outage; }
  [[nodiscard]] bool client_refused() const noexcept { return kind == TokenFailureKind::client_refused; }
  // The Retry-After header value to hand on.
  [[nodiscard]] std::string retry_after_value() const { return std::to_string(retry_after.count()); }
};

// The reading of a non-2xx answer of a token endpoint.
[[nodiscard]] TokenFailure read_token_failure(const Response& response);

// The reading of a token request that got no answer (timeout, no connection).
[[nodiscard]] TokenFailure token_endpoint_unreachable();

// The reading of a success answer that is not a token answer (not a JSON
// object): when to ask again is the outage's default.
[[nodiscard]] TokenFailure token_answer_unreadable(int status);

}  // namespace vesk::http
