#pragma once
// Google's OAuth 2.0 flow for web-server applications: send the user to the
// consent page, then trade the returned code for tokens. Each half builds its
// own flow from the same client, scopes and redirect URI; no PKCE verifier
// has to survive between them.

#include "google/client/credentials.hpp"
#include "google/client/user_credentials.hpp"
#include "json/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::http {
class Client;
}

namespace vesk::google::client {

struct OAuthClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string auth_uri;
  std::string token_uri;

  // From {"web": {"client_id", "client_secret", "auth_uri", "token_uri"}};
  // std::invalid_argument when "web" is not an object.
  [[nodiscard]] static OAuthClientConfig from_client_config(const json::Object& client_config);
};

// Extra parameters of the consent page; empty ones are not sent.
struct AuthorizationUrlOptions {
  std::string access_type;             // "offline" for a refresh token
  std::string include_granted_scopes;  // "true" / "false"
  std::string prompt;                  // "consent" to always get a refresh token
  std::string state;
};

class WebFlow {
 public:
  WebFlow(OAuthClientConfig client, std::vector<std::string> scopes, std::string redirect_uri,
          Clock clock = system_clock());

  [[nodiscard]] const std::string& redirect_uri() const noexcept { return redirect_uri_; }

  // auth_uri with response_type=code, client_id, redirect_uri, scope (space
  // separated), then the options that are set.
  [[nodiscard]] std::string authorization_url(const AuthorizationUrlOptions& options) const;

  // Trades `code` for tokens. The credential carries the client, the token
  // endpoint, the expiry, and the scopes Google granted (the requested ones
  // when Google does not say). GoogleAuthError for a missing code or a refusal.
  [[nodiscard]] UserCredentials fetch_token(http::Client& http, const std::optional<std::string>& code) const;

 private:
  OAuthClientConfig client_;
  std::vector<std::string> scopes_;
  std::string redirect_uri_;
  Clock clock_;
};

}  // namespace vesk::google::client
