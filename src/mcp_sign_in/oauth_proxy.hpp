#pragma once
// An OAuth 2.1 authorization server for MCP clients that hands the user's
// sign-in on to an upstream identity provider. Towards MCP clients it offers
// protected-resource metadata (RFC 9728), authorization-server metadata
// (RFC 8414), dynamic client registration (RFC 7591), /authorize with PKCE
// S256 required, a consent page, /token for the authorization-code and
// refresh-token grants; towards the upstream it runs an authorization-code
// sign-in with PKCE of its own and keeps the upstream tokens encrypted.
// Clients get opaque tokens of ours; each request's token is traced back to
// its upstream token, which the token verifier checks.
//
// As the authentication provider of MCP servers it installs its routes (and
// middleware) in every server application and refuses requests without a
// valid token with 401 and a WWW-Authenticate naming the metadata document.
// All routes are meant to be reached at the root of `base_url`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/clock.hpp"
#include "http/token_endpoint_failure.hpp"
#include "http/url.hpp"
#include "mcp_protocol/auth_provider.hpp"
#include "mcp_sign_in/oauth_store.hpp"
#include "web/app.hpp"
#include "web/errors.hpp"

namespace vesk::host {
class CacheService;
}  // namespace vesk::host

namespace vesk::host::crypto {
class EncryptionManager;
}  // namespace vesk::host::crypto

namespace vesk::http {
class Client;
}  // namespace vesk::http

namespace vesk::mcp_sign_in {

struct OAuthProxySettings {
  std::string upstream_authorization_endpoint;
  std::string upstream_token_endpoint;
  std::string upstream_client_id;
  std::string upstream_client_secret;
  // The public base URL (no trailing "/"); every address we hand out is on it.
  std::string base_url;
  // The scopes a client may register with; nothing: any.
  std::optional<std::vector<std::string>> valid_scopes;
  // Added to every upstream authorization URL.
  http::Params extra_authorize_params;
  std::chrono::seconds transaction_ttl{600};
  std::chrono::seconds code_ttl{300};
  std::chrono::seconds refresh_token_ttl{std::chrono::hours(24 * 30)};
  // Our access tokens live as long as the upstream one; this when it says nothing.
  std::chrono::seconds default_access_token_ttl{3600};
  // How long a registered client is kept after its registration or its last
  // token grant. At least the refresh-token lifetime, so that a client
  // holding a live refresh token is still known.
  std::chrono::seconds client_ttl{std::chrono::hours(24 * 30)};
  // Registrations one remote address may make per minute; 0: no limit.
  std::int64_t registrations_per_minute = 10;
  // Registrations kept that no token was granted to yet; a newer one makes
  // the oldest of them go. At least 1.
  std::size_t max_unused_registrations = 2000;
  // Sign-ins one remote address may start per minute, and all addresses
  // together; 0: no limit. Each is kept for transaction_ttl, so these bound
  // what strangers make the cache hold.
  std::int64_t authorizations_per_minute = 30;
  std::int64_t all_authorizations_per_minute = 600;
};

// What one registration may hold: anyone may register, and what is
// registered is kept.
inline constexpr std::size_t kMaxRegistrationBytes = 16 * 1024;
inline constexpr std::size_t kMaxRedirectUris = 10;
inline constexpr std::size_t kMaxRedirectUriLength = 2048;
inline constexpr std::size_t kMaxClientNameLength = 256;
// What one authorization request may make us keep until its sign-in ends.
inline constexpr std::size_t kMaxStateLength = 1024;
inline constexpr std::size_t kMaxResourceLength = 2048;
inline constexpr std::size_t kMaxScopeLength = 1024;

struct ClientRegistrationOptions {
  // Given to a client that registers without scopes.
  std::vector<std::string> default_scopes;
  // The scopes a client may register with; nothing: any.
  std::optional<std::vector<std::string>> valid_scopes;
};

// The host services the proxy uses; the encryption manager outlives it.
struct OAuthProxyServices {
  std::shared_ptr<http::Client> http;
  std::shared_ptr<host::CacheService> cache;
  const host::crypto::EncryptionManager& encryption;
  host::store::Clock clock = host::store::system_clock();
  // Where clients, codes and tokens are kept; none: as OAuthStore decides.
  std::shared_ptr<host::CacheService> lasting_cache = nullptr;
};

// A refusal of an OAuth endpoint, answered {"error": code,
// "error_description": text} with its status and never cached.
class OAuthError : public web::ErrorAnswer {
 public:
  OAuthError(int status, std::string error, std::string description, web::Headers headers = {});
  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const std::string& error() const noexcept { return error_; }
  [[nodiscard]] web::Response to_response() const override;

 private:
  int status_;
  std::string error_;
  web::Headers headers_;
};

class OAuthProxy : public mcp_protocol::AuthProvider, public std::enable_shared_from_this<OAuthProxy> {
 public:
  static constexpr std::string_view kCallbackPath = "/callback";
  static constexpr std::string_view kConsentPath = "/consent";
  static constexpr std::string_view kConsentSubmitPath = "/consent/submit";
  static constexpr std::string_view kCsrfCookie = "vesk_oauth_csrf";

  // `token_verifier` checks the upstream token behind each of our tokens.
  OAuthProxy(OAuthProxySettings settings, std::shared_ptr<mcp_protocol::TokenVerifier> token_verifier,
             OAuthProxyServices services);
  ~OAuthProxy() override;

  [[nodiscard]] mcp_protocol::TokenVerifier* token_verifier() noexcept override { return token_verifier_.get(); }
  // The middleware of `get_middleware` and every route below.
  void install(web::App& app) override;
  // The record of the request's bearer token; throws web::ErrorAnswer 401
  // (invalid_token) or 403 (insufficient_scope) with WWW-Authenticate.
  [[nodiscard]] std::shared_ptr<mcp_protocol::AccessToken> authenticate(web::Request& request) override;

  // Present (enabled) unless a subclass drops it.
  [[nodiscard]] std::optional<ClientRegistrationOptions>& client_registration_options() noexcept {
    return client_registration_options_;
  }

  // Validates and stores a client; fills in client_id (and client_secret,
  // shown this once) and the defaults. Throws OAuthError
  // (invalid_client_metadata, invalid_redirect_uri).
  virtual void register_client(json::Object& client_info);
  // Where the user's browser goes to sign in upstream for `transaction`.
  [[nodiscard]] virtual std::string build_upstream_authorize_url(const std::string& txn_id,
                                                                 const AuthorizationTransaction& transaction) const;
  // The record of one of our access tokens whose upstream token the verifier
  // still accepts, or nullptr. A TokenRefusedError passes to the caller.
  [[nodiscard]] virtual std::shared_ptr<mcp_protocol::AccessToken> verify_token(std::string_view token,
                                                                            const web::Request& request);
  // Applied to every server application, first entry outermost. None here.
  [[nodiscard]] virtual std::vector<web::Middleware> get_middleware() const;

  // The documents and endpoints, public for tests and for mounting elsewhere.
  [[nodiscard]] json::Object authorization_server_metadata() const;
  [[nodiscard]] json::Object protected_resource_metadata(std::string_view resource) const;
  // "<base>/.well-known/oauth-protected-resource<path>?resource=<resource>"
  // for the MCP endpoint of `request`: standard clients fetch exactly this.
  [[nodiscard]] std::string resource_metadata_url(const web::Request& request) const;

  [[nodiscard]] web::Response handle_authorization_server_metadata(web::Request& request) const;
  [[nodiscard]] web::Response handle_protected_resource_metadata(web::Request& request) const;
  [[nodiscard]] web::Response handle_register(web::Request& request);
  [[nodiscard]] web::Response handle_authorize(web::Request& request);
  [[nodiscard]] web::Response handle_consent(web::Request& request) const;
  [[nodiscard]] web::Response handle_consent_submit(web::Request& request);
  [[nodiscard]] web::Response handle_callback(web::Request& request);
  [[nodiscard]] web::Response handle_token(web::Request& request);

 private:
  [[nodiscard]] std::int64_t now_seconds() const;
  // Counts a sign-in about to be started; throws OAuthError 429 past the
  // address's share or the whole's.
  void count_authorization(const web::Request& request);
  [[nodiscard]] RegisteredClient authenticate_client(const web::Request& request, const web::Params& form) const;
  [[nodiscard]] web::Response exchange_authorization_code(const RegisteredClient& client, const web::Params& form);
  [[nodiscard]] web::Response exchange_refresh_token(const RegisteredClient& client, const web::Params& form);
  // Asks Google for tokens in place of `record`'s (presented as
  // `refresh_token`) and issues our new pair; run to its end whatever became
  // of the client, under the token's refresh claim.
  [[nodiscard]] web::Response rotate_refresh_token(const std::string& refresh_token, const IssuedToken& record);
  // Our two tokens of a pair, drawn before they are stored, so that the
  // refresh token a refresh leaves valid can name them.
  struct TokenPair {
    std::string access_token;
    std::string refresh_token;
  };
  [[nodiscard]] static TokenPair draw_token_pair();
  // Stores and answers `pair` (its refresh token only when `upstream` has
  // one); `predecessor`: the digest of the refresh token it replaces, valid
  // until one of the pair is used.
  [[nodiscard]] web::Response issue_tokens(const std::string& client_id, const std::vector<std::string>& scopes,
                                           const std::string& resource, const UpstreamTokens& upstream,
                                           const TokenPair& pair, const std::string& predecessor = {});
  // Google's tokens, or how its token endpoint failed.
  struct UpstreamAnswer {
    std::optional<UpstreamTokens> tokens;
    http::TokenFailure failure;
  };
  [[nodiscard]] UpstreamAnswer upstream_token_request(http::Params form) const;

  OAuthProxySettings settings_;
  std::shared_ptr<mcp_protocol::TokenVerifier> token_verifier_;
  OAuthProxyServices services_;
  OAuthStore store_;
  std::optional<ClientRegistrationOptions> client_registration_options_;
};

}  // namespace vesk::mcp_sign_in
