#include "http/token_endpoint_failure.hpp"

#include "http/retry.hpp"

#include <algorithm>

namespace vesk::http {
namespace {

// Longest wait handed on: a provider's Retry-After past it is not taken at its word.
constexpr std::chrono::seconds kLongestRetryAfter{300};

// The answer's OAuth error code ({"error": "invalid_grant"}) when it is a plain
// one; the rest of the body is the provider's to word and may echo a secret.
std::string oauth_error_code(const Response& response) {
  try {
    const json::Value body = response.json();
    const auto* object = body.if_object();
    const auto* error = object != nullptr ? object->if_contains("error") : nullptr;
    if (error == nullptr || !error->is_string()) return {};
    const std::string code(error->as_string());
    const bool plain = !code.empty() && code.size() <= 64 &&
                       code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
    return plain ? code : std::string();
  } catch (const json::ParseError&) {
    return {};
  }
}

std::chrono::seconds retry_after_of(const Response& response) {
  const auto header = response.header("Retry-After");
  const auto wait = header ? retry_after_wait(*header) : std::nullopt;
  if (!wait || *wait < std::chrono::seconds(1)) return TokenFailure::kDefaultRetryAfter;
  return std::min(std::chrono::duration_cast<std::chrono::seconds>(*wait), kLongestRetryAfter);
}

}  // namespace

TokenFailure read_token_failure(const Response& response) {
  TokenFailure failure;
  failure.status = response.status;
  failure.error = oauth_error_code(response);
  if (failure.error == "temporarily_unavailable" || response.status == 429 || response.status >= 500) {
    failure.kind = TokenFailureKind::outage;
    failure.retry_after = retry_after_of(response);
  } else if (failure.error == "invalid_client" || failure.error == "unauthorized_client") {
    failure.kind = TokenFailureKind::client_refused;
  } else if (failure.error == "invalid_grant") {
    failure.kind = TokenFailureKind::grant_refused;
  } else {
    failure.kind = TokenFailureKind::request_refused;
  }
  return failure;
}

TokenFailure token_endpoint_unreachable() { return TokenFailure{}; }

TokenFailure token_answer_unreadable(int status) {
  TokenFailure failure;
  failure.kind = TokenFailureKind::unreadable_answer;
  failure.status = status;
  return failure;
}

}  // namespace vesk::http
