#pragma once
// Base class for Ruvika API services: one client per route call or integration
// read, acting with one integration's tokens.
//
// A call the service refuses because of its token ("token" or "bearer" in the
// answer's message) renews the tokens once (single flight per integration,
// common/oauth/token_refresh.hpp) and is sent once more with the new access
// token; a credential without a usable access token is renewed before the
// call instead. A renewal the token endpoint refuses with "jwt expired"
// removes the integration: its refresh token can never work again.

#include "common/oauth/token_refresh.hpp"
#include "http/url.hpp"
#include "json/json.hpp"
#include "ruvika/credentials/auth.hpp"
#include "ruvika/settings.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::http {
class Client;
}
namespace vesk::host::store {
class ThirdPartyIntegrationService;
}

namespace vesk::ruvika::services {

// Extras of one request beyond method, endpoint and form.
struct RequestOptions {
  // Merged over the credential's headers (same name: this value).
  http::Headers headers;
  // HTTP Basic user name and password.
  std::optional<std::pair<std::string, std::string>> auth;
};

class RuvikaServiceBase {
 public:
  static constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};
  static constexpr std::string_view EXPIRED_REFRESH_INDICATOR_MESSAGE = "jwt expired";

  // Keeps references to the store and the refresher, which outlive it.
  RuvikaServiceBase(credentials::RuvikaCredentials credentials, RuvikaSettings settings,
                    const host::store::ThirdPartyIntegrationService& store, std::shared_ptr<http::Client> http,
                    const common::oauth::SingleFlightRefresh& refresher);
  virtual ~RuvikaServiceBase() = default;

  [[nodiscard]] const std::string& base_url() const noexcept { return settings_.base_url; }
  [[nodiscard]] const std::string& api_version() const noexcept { return settings_.api_version; }

  // "oauth" anywhere in the endpoint, this letter case only.
  [[nodiscard]] static bool is_oauth_endpoint(std::string_view endpoint);
  // "token" or "bearer" in the message, any letter case.
  [[nodiscard]] static bool is_token_related_error(std::string_view error_message);
  [[nodiscard]] static bool is_expired_refresh_token_message(std::string_view error_message);

  // Renews the integration's tokens (or takes the ones a concurrent renewal
  // just stored) and answers the stored object, or nothing when it holds no
  // non-empty access token. Every success answer holding a token is stored,
  // whatever else it lacks: the service has spent the old refresh token by
  // then; one without a new refresh token keeps the stored one. A success
  // answer holding no token at all is a refusal and stores nothing. Throws
  // RuvikaRequestError "Failed to refresh integration token: ..." or, after
  // removing the integration, common::ExpiredSignatureError "Refresh token
  // has expired: ..."; host::UnauthorizedException (401) naming the account
  // to link again when the stored text holds no refresh token (nothing is
  // sent); a 503 web::HttpError with Retry-After when the caller's time ended
  // before the service answered (what it answers is still stored).
  [[nodiscard]] std::optional<json::Object> refresh_token() const;

  // The answer's JSON. RuvikaStatusError for a refused call (after at most
  // one renewal and one repetition), RuvikaRequestError when no usable
  // answer came, host::UnauthorizedException (401) asking to link the
  // account again when the refresh token has expired or none is stored.
  [[nodiscard]] json::Value make_request(std::string_view method, std::string_view endpoint,
                                         const std::optional<http::Params>& data = std::nullopt,
                                         const RequestOptions& options = {}) const;

 protected:
  [[nodiscard]] const credentials::RuvikaCredentials& credentials() const noexcept { return credentials_; }

 private:
  [[nodiscard]] static common::oauth::RefreshedCredential exchange(
      const host::store::ThirdPartyIntegrationAuth& current, const RuvikaSettings& settings,
      const host::store::ThirdPartyIntegrationService& store, http::Client& http);

  credentials::RuvikaCredentials credentials_;
  RuvikaSettings settings_;
  const host::store::ThirdPartyIntegrationService& store_;
  std::shared_ptr<http::Client> http_;
  const common::oauth::SingleFlightRefresh& refresher_;
};

}  // namespace vesk::ruvika::services
