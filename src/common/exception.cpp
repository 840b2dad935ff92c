#include "common/exception.hpp"

namespace vesk::common {

std::string_view oauth2_error_value(VeskOAuth2ErrorEnum error) noexcept {
  switch (error) {
    case VeskOAuth2ErrorEnum::INVALID_REQUEST:
      return "invalid_request";
    case VeskOAuth2ErrorEnum::INTEGRATION_ERROR:
      return "integration_error";
    case VeskOAuth2ErrorEnum::CANCELLED_ERROR:
      return "cancelled_error";
    case VeskOAuth2ErrorEnum::USER_DUPLICATE_ERROR:
      return "duplicate_user_error";
  }
  return "integration_error";
}

std::string oauth2_error_name(VeskOAuth2ErrorEnum error) {
  std::string_view member = "INTEGRATION_ERROR";
  switch (error) {
    case VeskOAuth2ErrorEnum::INVALID_REQUEST:
      member = "INVALID_REQUEST";
      break;
    case VeskOAuth2ErrorEnum::INTEGRATION_ERROR:
      member = "INTEGRATION_ERROR";
      break;
    case VeskOAuth2ErrorEnum::CANCELLED_ERROR:
      member = "CANCELLED_ERROR";
      break;
    case VeskOAuth2ErrorEnum::USER_DUPLICATE_ERROR:
      member = "USER_DUPLICATE_ERROR";
      break;
  }
  return "VeskOAuth2ErrorEnum." + std::string(member);
}

OAuth2CallbackException::OAuth2CallbackException(VeskOAuth2ErrorEnum error, std::string callback_url)
    : host::VeskException("OAuth2 callback error: " + oauth2_error_name(error), 302),
      error_(oauth2_error_value(error)),
      callback_url_(std::move(callback_url)) {}

InvalidOAuth2StateException::InvalidOAuth2StateException()
    : host::VeskException(std::string(oauth2_error_value(VeskOAuth2ErrorEnum::INVALID_REQUEST)), 400) {}

IntegrationExistsException::IntegrationExistsException(std::string_view plugin_name, std::string_view user_id)
    : host::VeskException("Integration conflict: Account " + std::string(user_id) + " is already exists on " +
                              std::string(plugin_name) +
                              " integration. To reintegrate, please remove old integration first.",
                          409) {}

namespace {

// Without an account name the caller named none and has none linked; a bare
// "None" would read as an account of that name.
std::string missing_integration_message(std::string_view plugin_name, const std::optional<std::string>& user_id) {
  const std::string plugin(plugin_name);
  if (!user_id) return "Integration does not exist: No account is linked to " + plugin + ". Please integrate first.";
  return "Integration does not exist: No " + *user_id + " account found on " + plugin + ". Please integrate first.";
}

}  // namespace

IntegrationDoesNotExistException::IntegrationDoesNotExistException(std::string_view plugin_name,
                                                                   const std::optional<std::string>& user_id)
    : host::VeskException(missing_integration_message(plugin_name, user_id), 404) {}

}  // namespace vesk::common
