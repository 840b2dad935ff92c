#pragma once
// GitHub API plugin: links a user's GitHub account through the OAuth App web
// flow, stores GitHub's bare access token as an integration named by the
// account's login, revokes the app's grant before removing one, and serves
// the GitHub route groups with the caller's token, or the
// server's own token (GITHUB_API_KEY) for a master key.

#include "credentials/scheme.hpp"
#include "common/default_credential.hpp"
#include "common/plugin.hpp"
#include "github/route_deps.hpp"
#include "github/settings.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::host {
class ConfigService;
}
namespace vesk::server {
class PluginList;
struct PluginContext;
}  // namespace vesk::server

namespace vesk::github {

class GithubApiPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  // Written as the real address; tests and private hosts move it with
  // VESK_UPSTREAM_REMAP.
  static constexpr std::string_view BASE_GITHUB_URL = "https://github.com";
  // How long a started link may take before its state is refused.
  static constexpr std::chrono::seconds GITHUB_STATE_CACHE_TTL{600};
  // Time limit of each call this class makes to GitHub.
  static constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};
  static constexpr std::array<std::string_view, 4> auth_scopes{"repo", "project", "read:user", "read:org"};

  explicit GithubApiPlugin(const server::PluginContext& context);

  // GitHub's authorization page: client_id, redirect_uri, scope (the four
  // scopes joined by blanks), state; nothing is sent to GitHub yet.
  std::optional<std::string> initialize_authorization(const std::string& callback_url,
                                                      const common::Caller& caller) override;
  // Always refused: 501 "Custom configuration not supported by this plugin".
  json::Value initialize_custom_configuration(const json::Object& configuration,
                                              const common::Caller& caller) override;
  // Exchanges the code, looks up the login and stores a new integration;
  // answers the login.
  std::string success_authorize_callback(const json::Object& arguments) override;

  // What master-key callers act with from the next request on.
  void with_authentication_scheme(std::shared_ptr<const credentials::AuthenticationScheme> scheme);

  [[nodiscard]] std::string get_redirect_uri() const;

 protected:
  // Revokes the app's grant of the stored token; a grant already gone (404)
  // counts as revoked, any other failure keeps the record.
  std::optional<std::string> revoke_before_removal(const host::store::ThirdPartyIntegrationAuth& record) override;
  // The stored record as it is, token included (only clients allowed to read
  // integrations get here).
  json::Value show_integration(const host::store::ThirdPartyIntegrationAuth& record) override;

 private:
  // GitHub's answer to the code exchange, holding a non-empty "access_token".
  [[nodiscard]] json::Object get_github_access_token(const std::string& code) const;
  // The login of the token's owner.
  [[nodiscard]] std::string get_github_user_identifier(const std::string& token) const;

  GithubSettings settings_;
  const host::ConfigService& config_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<common::DefaultCredential<const credentials::AuthenticationScheme>> auth_scheme_;
};

// Adds the plugin "github" to the server's plugin list.
void add_github_plugin(server::PluginList& plugins);

}  // namespace vesk::github
