#pragma once
// The GitHub plugin's settings, read once at start. Values are used as read:
// an unset key is the empty text, so a server without GitHub set up still
// starts, and GitHub refuses what it cannot use.

#include <string>

namespace vesk::host {
class ConfigService;
}

namespace vesk::github {

struct GithubSettings {
  // GITHUB_API_KEY: the server's own token, what master-key callers act with.
  std::string api_key;
  // GITHUB_CLIENT_ID, GITHUB_CLIENT_SECRET: the OAuth App that links accounts
  // and whose grants are revoked on removal.
  std::string client_id;
  std::string client_secret;
  // VESK_API_URL: this server's public address, in front of the redirect URI.
  std::string api_url;

  [[nodiscard]] static GithubSettings from_config(const host::ConfigService& config);
};

}  // namespace vesk::github
