#pragma once
// Failures of linking an outside account, each with the HTTP status the
// caller receives.

#include "host/errors.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::common {

// Error codes an OAuth callback hands back to the caller.
enum class VeskOAuth2ErrorEnum {
  INVALID_REQUEST,
  INTEGRATION_ERROR,
  CANCELLED_ERROR,
  USER_DUPLICATE_ERROR,
};

// The code sent to the caller: "invalid_request", "integration_error",
// "cancelled_error", "duplicate_user_error".
[[nodiscard]] std::string_view oauth2_error_value(VeskOAuth2ErrorEnum error) noexcept;
// The member's qualified name, "VeskOAuth2ErrorEnum.CANCELLED_ERROR".
[[nodiscard]] std::string oauth2_error_name(VeskOAuth2ErrorEnum error);

// 302: the provider reported an error or completing the link failed. The host
// may send the browser back to `callback_url` with `error`.
class OAuth2CallbackException : public host::VeskException {
 public:
  OAuth2CallbackException(VeskOAuth2ErrorEnum error, std::string callback_url);

  [[nodiscard]] const std::string& error() const noexcept { return error_; }
  [[nodiscard]] const std::string& callback_url() const noexcept { return callback_url_; }

 private:
  std::string error_;
  std::string callback_url_;
};

// 400 "invalid_request": the OAuth state is missing, damaged, spent or expired.
class InvalidOAuth2StateException : public host::VeskException {
 public:
  InvalidOAuth2StateException();
};

// 409: the outside account is already linked for this caller.
class IntegrationExistsException : public host::VeskException {
 public:
  IntegrationExistsException(std::string_view plugin_name, std::string_view user_id);
};

// 404: no linked account; `user_id` names the outside account ("DEFAULT" for
// the caller's default one); without it the message says no account is linked.
class IntegrationDoesNotExistException : public host::VeskException {
 public:
  explicit IntegrationDoesNotExistException(std::string_view plugin_name,
                                            const std::optional<std::string>& user_id = std::string("DEFAULT"));
};

// Raised by a plugin whose stored token has expired and could not be
// refreshed; the integration routes answer it with a request to log in again.
class ExpiredSignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vesk::common
