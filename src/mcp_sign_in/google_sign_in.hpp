#pragma once
// Google sign-in for the MCP servers: when GOOGLE_CLIENT_ID and
// GOOGLE_CLIENT_SECRET are both set, one OAuth proxy with Google upstream and
// one token verifier, shared by every plugin's MCP server and the central
// OAuth server. The host hands the proxy to the MCP generator as its
// authentication provider.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/clock.hpp"
#include "mcp_sign_in/vesk_oauth_proxy.hpp"

namespace vesk::host {
class CacheService;
class ConfigService;
}  // namespace vesk::host

namespace vesk::host::crypto {
class EncryptionManager;
}  // namespace vesk::host::crypto

namespace vesk::http {
class Client;
}  // namespace vesk::http

namespace vesk::mcp_sign_in {
struct McpSettings;
}  // namespace vesk::mcp_sign_in

namespace vesk::mcp_sign_in {

inline constexpr std::string_view kGoogleAuthorizationEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kGoogleTokenEndpoint = "https://oauth2.googleapis.com/token";

// "openid" and Google's user-info e-mail and profile scopes, in that order.
[[nodiscard]] std::vector<std::string> google_required_scopes();

struct GoogleSignInServices {
  std::shared_ptr<http::Client> http;
  std::shared_ptr<host::CacheService> cache;
  const host::crypto::EncryptionManager& encryption;
  // ALLOWED_EMAIL_DOMAIN is read from it.
  const host::ConfigService& config;
  // Where clients, codes and tokens are kept; none: as OAuthStore decides.
  std::shared_ptr<host::CacheService> lasting_cache = nullptr;
  // The time of expiries and of the per-minute limits.
  host::store::Clock clock = host::store::system_clock();
};

// The shared proxy, or null when Google sign-in is not configured.
[[nodiscard]] std::shared_ptr<VeskOAuthProxy> make_google_sign_in(const McpSettings& settings,
                                                                  GoogleSignInServices services);

}  // namespace vesk::mcp_sign_in
