#include "google/client/user_credentials.hpp"

#include "google/client/errors.hpp"
#include "google/client/token_endpoint.hpp"

namespace vesk::google::client {

UserCredentials::UserCredentials(UserCredentialsData data, Clock clock)
    : data_(std::move(data)), clock_(std::move(clock)) {}

std::optional<std::string> UserCredentials::token() const {
  std::lock_guard lock(mutex_);
  return data_.token;
}

std::optional<std::string> UserCredentials::refresh_token() const {
  std::lock_guard lock(mutex_);
  return data_.refresh_token;
}

std::optional<TimePoint> UserCredentials::expiry() const {
  std::lock_guard lock(mutex_);
  return data_.expiry;
}

std::vector<std::string> UserCredentials::scopes() const {
  std::lock_guard lock(mutex_);
  return data_.scopes;
}

std::string UserCredentials::token_uri() const {
  std::lock_guard lock(mutex_);
  return data_.token_uri;
}

std::string UserCredentials::client_id() const {
  std::lock_guard lock(mutex_);
  return data_.client_id;
}

bool UserCredentials::expired() const {
  std::lock_guard lock(mutex_);
  return expired_locked();
}

bool UserCredentials::valid() const {
  std::lock_guard lock(mutex_);
  return valid_locked();
}

bool UserCredentials::expired_locked() const {
  if (!data_.expiry) return false;
  if (obtained_) return clock_() >= renewal_time(*obtained_, *data_.expiry);
  return clock_() >= *data_.expiry - kExpiryMargin;
}

bool UserCredentials::valid_locked() const { return data_.token && !data_.token->empty() && !expired_locked(); }

void UserCredentials::refresh(http::Client& http) {
  std::lock_guard lock(mutex_);
  refresh_locked(http);
}

void UserCredentials::refresh_locked(http::Client& http) {
  if (renewer_) {
    RenewedTokens renewed = renewer_(http);
    data_.token = std::move(renewed.token);
    data_.expiry = renewed.expiry;
    // Renewed now or a moment ago by another request: either way its life
    // counts from about now.
    obtained_ = clock_();
    if (renewed.refresh_token) data_.refresh_token = std::move(renewed.refresh_token);
    if (renewed.scopes) data_.scopes = std::move(*renewed.scopes);
    return;
  }
  if (!data_.refresh_token || data_.refresh_token->empty() || data_.token_uri.empty() || data_.client_id.empty()) {
    throw GoogleAuthError(
        "The credentials cannot be refreshed: a refresh token, token URI and client id are needed");
  }
  const TimePoint asked = clock_();
  const TokenAnswer answer =
      refresh_access_token(http, data_.token_uri, data_.client_id, data_.client_secret, *data_.refresh_token, asked);
  data_.token = answer.access_token;
  data_.expiry = answer.expiry;
  obtained_ = asked;
  if (answer.refresh_token) data_.refresh_token = answer.refresh_token;
  if (answer.scopes) data_.scopes = *answer.scopes;
}

std::string UserCredentials::token_for_request(http::Client& http) {
  std::lock_guard lock(mutex_);
  if (!valid_locked()) refresh_locked(http);
  return *data_.token;
}

bool UserCredentials::refresh_after_rejection(http::Client& http, const std::string& rejected_token) {
  std::lock_guard lock(mutex_);
  if (data_.token != rejected_token) return true;  // already replaced since that request
  if (!data_.refresh_token || data_.refresh_token->empty()) return false;
  refresh_locked(http);
  return true;
}

}  // namespace vesk::google::client
