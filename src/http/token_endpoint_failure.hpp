#pragma once
// What an OAuth 2.0 token endpoint's failure means for the link it was asked
// about, read the same way for every provider. A refused grant ("invalid_grant":
// revoked, expired, or a refresh token already rotated away) ends the link: its
// owner must link the account again. An outage (no answer, 5xx, 429,
// "temporarily_unavailable") says nothing about the link: the same request may
// pass later, so the link stays as it is. Anything else (an unknown client, a
// malformed request) is a fault of ours or the provider's, not of the link.

#include "http/response.hpp"

#include <chrono>
#include <string>

namespace vesk::http {

enum class TokenFailureKind { grant_refused, outage, request_refused };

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
  // The Retry-After header value to hand on.
  [[nodiscard]] std::string retry_after_value() const { return std::to_string(retry_after.count()); }
};

// The reading of a non-2xx answer of a token endpoint.
[[nodiscard]] TokenFailure read_token_failure(const Response& response);

// The reading of a token request that got no answer (timeout, no connection).
[[nodiscard]] TokenFailure token_endpoint_unreachable();

}  // namespace vesk::http
