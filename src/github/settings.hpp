#pragma once
// The GitHub plugin's settings, read once at start. Values are used as read:
// an unset key is the empty text, so a server without GitHub set up still
// starts, and GitHub refuses what it cannot use.

#include <cstddef>
#include <string>

namespace vesk::host {
class ConfigService;
}

namespace vesk::github {

// How much one request may name. Each repository or login is one GitHub call
// or more on a budget the token shares with every other request, and an
// answer over part of them would pass for one over all, so more is refused
// (StopReason::over_cap) naming the setting.
struct GithubRequestCaps {
  // VESK_MAX_REPOSITORIES_PER_REQUEST (default 500): repositories one request may name.
  std::size_t max_repositories = 500;
  // VESK_MAX_LOGINS_PER_REQUEST (default 200): logins one statistics request may name.
  std::size_t max_logins = 200;
};

struct GithubSettings {
  // GITHUB_API_KEY: the server's own token, what master-key callers act with.
  std::string api_key;
  // GITHUB_CLIENT_ID, GITHUB_CLIENT_SECRET: the OAuth App that links accounts
  // and whose grants are revoked on removal.
  std::string client_id;
  std::string client_secret;
  // VESK_API_URL: this server's public address, in front of the redirect URI.
  std::string api_url;
  GithubRequestCaps caps;

  // Throws VeskException naming the setting for a cap below 1.
  [[nodiscard]] static GithubSettings from_config(const host::ConfigService& config);
};

// The caps in force, read by the helpers every route shares: the defaults
// until the plugin installs its settings' caps as it is built.
[[nodiscard]] GithubRequestCaps request_caps();
void set_request_caps(const GithubRequestCaps& caps);

}  // namespace vesk::github
