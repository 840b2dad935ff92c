#pragma once
// Google's refusals, as exceptions the web layer answers with a status. Their
// messages carry Google's own explanation and never a token, key or secret.

#include "host/errors.hpp"
#include "json/json.hpp"
#include "web/errors.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace vesk::http {
struct Response;
}

namespace vesk::google::client {

// A Google API answered with a non-2xx status. The caller sees Google's status
// (4xx/5xx; anything else becomes 502) and Google's message.
class GoogleApiError : public host::VeskException {
 public:
  GoogleApiError(int google_status, std::string message, std::string reason = {});

  // Reads Google's error document ({"error": {"code", "message", "errors"}}
  // or the OAuth form {"error", "error_description"}) from the answer.
  [[nodiscard]] static GoogleApiError from_response(const http::Response& response);

  // The status Google sent.
  [[nodiscard]] int google_status() const noexcept { return google_status_; }
  // Google's short reason ("notFound", "invalid_grant"), or empty.
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

 private:
  int google_status_;
  std::string reason_;
};

// A credential could not get an access token: no refresh token, a refresh or
// code exchange that Google refused, an assertion it did not accept. 401,
// since the caller's Google link is what no longer works.
class GoogleAuthError : public host::VeskException {
 public:
  explicit GoogleAuthError(std::string message) : host::VeskException(std::move(message), 401) {}
};

// Google's token endpoint refused the grant itself ("invalid_grant": the user
// revoked it, it expired, or its refresh token was rotated away): the stored
// link can never work again, and its owner must link the account again.
class GoogleGrantRefused : public GoogleAuthError {
 public:
  explicit GoogleGrantRefused(const std::string& failure)
      : GoogleAuthError(failure + "; the Google account must be linked again") {}
};

// Google's token endpoint could not answer now (no answer, 5xx, 429,
// "temporarily_unavailable"): 503 with Retry-After, since the same request may
// pass later and the link itself is untouched.
class GoogleTokenEndpointUnavailable : public web::HttpError {
 public:
  GoogleTokenEndpointUnavailable(const std::string& failure, std::chrono::seconds retry_after);
};

// Google's token endpoint refused this server's OAuth client ("invalid_client",
// "unauthorized_client"): a fault of the server's settings, which no new link
// mends. 500, naming the settings that hold the client, never their values.
class GoogleClientRefused : public host::VeskException {
 public:
  GoogleClientRefused(const std::string& failure, std::string_view client_settings);
};

// Google's token endpoint answered a success that is not a token answer (a
// page of HTML, an object without "access_token"): Google's fault, likely a
// passing one, so 502 with Retry-After; the link itself is untouched.
class GoogleTokenAnswerUnreadable : public web::HttpError {
 public:
  GoogleTokenAnswerUnreadable(const std::string& failure, std::chrono::seconds retry_after);
};

// The server's service-account key is missing or unusable: a configuration
// fault, never the caller's. The message names the fault, not the key.
class ServiceAccountKeyError : public host::VeskException {
 public:
  explicit ServiceAccountKeyError(std::string message) : host::VeskException(std::move(message), 500) {}
};

}  // namespace vesk::google::client
