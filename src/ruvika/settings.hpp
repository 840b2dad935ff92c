#pragma once
// The HR service plugin's settings, read once at start.

#include <string>

namespace vesk::host {
class ConfigService;
}

namespace vesk::ruvika {

inline constexpr const char* kDefaultAuthorizationUrl = "https://auth.ruvika.com/oauth/authorize";
inline constexpr const char* kDefaultBaseUrl = "https://api.ruvika.com";

struct RuvikaSettings {
  // RUVIKA_AUTHORIZATION_URL: the page the user's browser is sent to.
  std::string authorization_url = kDefaultAuthorizationUrl;
  // RUVIKA_BASE_URL: API base; the token endpoint is base + "/oauth/token",
  // API paths are base + "/" + version + path, joined exactly as configured.
  std::string base_url = kDefaultBaseUrl;
  // RUVIKA_API_VERSION
  std::string api_version = "v1";
  // RUVIKA_CLIENT_ID, RUVIKA_CLIENT_SECRET: the OAuth client; no default.
  std::string client_id;
  std::string client_secret;
  // VESK_API_URL: the server's public base address, in front of the OAuth
  // redirect URI.
  std::string api_url;

  [[nodiscard]] static RuvikaSettings from_config(const host::ConfigService& config);
};

}  // namespace vesk::ruvika
