#pragma once
// Google API plugin: links a user's Google account through Google's OAuth 2.0
// web-server flow (offline access, consent every time), stores the tokens as
// an integration, refreshes them when the integration is read and revokes
// them when it is removed. As the plugin "google" it serves the integration
// routes and POST "/userinfo"; the Drive, Docs and Gmail plugins derive from
// it with their own identity, scopes and route groups.

#include "common/plugin.hpp"
#include "google/route_deps.hpp"
#include "google/settings.hpp"
#include "host/store/third_party_integration_auth.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::server {
class PluginList;
struct PluginContext;
}  // namespace vesk::server
namespace vesk::google::client {
class WebFlow;
}

namespace vesk::google {

// Registers a plugin's route groups on its router.
using AddRoutes = std::function<void(handler::Router& router, const RouteDeps& deps)>;

class GoogleApiPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  // Random bytes in the code of an OAuth state.
  static constexpr std::size_t DEFAULT_TOKEN_LENGTH = 16;

  // openid, userinfo.email, userinfo.profile: what every Google plugin asks
  // for before its own API scopes.
  [[nodiscard]] static const std::vector<std::string>& base_scope();

  // The plugin "google". Keeps references to the host services, which
  // outlive every plugin.
  explicit GoogleApiPlugin(const server::PluginContext& context);

  [[nodiscard]] const std::vector<std::string>& scope() const noexcept { return scope_; }

  // The credential master-key callers act with; nothing sets one by default,
  // and such callers then get a 401.
  void with_authentication_scheme(std::shared_ptr<credentials::GoogleCredentials> scheme);
  [[nodiscard]] std::shared_ptr<credentials::GoogleCredentials> auth_scheme() const;

  [[nodiscard]] client::WebFlow create_flow(const std::string& redirect_uri) const;
  // VESK_API_URL + "/connectors/<name>/success-authorize-callback"
  [[nodiscard]] std::string get_redirect_uri() const;

  // The consent URL (access_type offline, include_granted_scopes "false",
  // prompt consent) with a state holding the caller's client and user.
  std::optional<std::string> initialize_authorization(const std::string& callback_url,
                                                      const common::Caller& caller) override;
  // Always refused: 501 "Custom configuration not supported by this plugin".
  json::Value initialize_custom_configuration(const json::Object& configuration,
                                              const common::Caller& caller) override;
  // Exchanges the code, looks up the account's e-mail address, stores a new
  // integration (UserAlreadyExistsException when linked already) and answers
  // the address.
  std::string success_authorize_callback(const json::Object& arguments) override;
  // The account's "email" from Google's user info, for an access token.
  [[nodiscard]] std::string get_google_user_identifier(const std::string& token) const;

  // The record updated with new tokens when it needed and got a refresh (made
  // once among concurrent requests, credentials/stored_renewal.hpp);
  // otherwise (no refresh needed, or the refresh failed for any reason, a
  // grant Google refused included, which is logged) the record as given,
  // unchanged in the store. A malformed auth string or expiry fails.
  [[nodiscard]] host::store::ThirdPartyIntegrationAuth refresh_integration_auth_token(
      const host::store::ThirdPartyIntegrationAuth& integration) const;

 protected:
  // For plugins built on this one: their identity, scopes (beginning with
  // base_scope()) and route groups.
  GoogleApiPlugin(const server::PluginContext& context, handler::PluginInfo info, std::vector<std::string> scope,
                  const AddRoutes& add_routes);

  // Revokes the stored access token at Google before the record is deleted;
  // Google refusing the revocation does not stop the deletion, a record
  // without the token member or a revocation that cannot be sent does.
  std::optional<std::string> revoke_before_removal(const host::store::ThirdPartyIntegrationAuth& record) override;
  // Revoking the access token ends the whole grant at Google: an access token
  // a renewal got from the grant's refresh token meanwhile is dead too, and
  // its record goes with the one read.
  [[nodiscard]] bool renewal_outlives_revocation() const override { return false; }
  // The stored record, after a refresh and write-back when its token is no
  // longer valid, credential included (only clients allowed to read
  // integrations get here).
  json::Value show_integration(const host::store::ThirdPartyIntegrationAuth& record) override;

 private:
  GoogleSettings settings_;
  std::shared_ptr<http::Client> http_;
  std::vector<std::string> scope_;
  std::shared_ptr<const common::oauth::SingleFlightRefresh> refresher_;
  std::shared_ptr<DefaultCredentials> default_credentials_ = std::make_shared<DefaultCredentials>();
};

// Adds the plugin "google" to the server's plugin list.
void add_google_plugin(server::PluginList& plugins);

}  // namespace vesk::google
