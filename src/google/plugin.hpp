#pragma once
// Google API plugin: links a user's Google account through Google's OAuth 2.0
// web-server flow (offline access, consent every time), stores the tokens as
// an integration, refreshes them when the integration is read and revokes
// them when it is removed. As the plugin "google" it serves the integration
// routes and POST "/userinfo"; the Drive, Docs and Gmail plugins derive from
// it with their own identity, scopes and routes.

#include "common/helper/header.hpp"
#include "common/plugin.hpp"
#include "google/router.hpp"
#include "host/store/third_party_integration_auth.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::server {
class PluginList;
struct PluginContext;
}  // namespace vesk::server
namespace vesk::google::client {
class WebFlow;
}

namespace vesk::google {

// What a Google plugin hands to its router's constructor.
struct GoogleRoutesContext {
  std::shared_ptr<handler::Router> router;
  DefaultAuthScheme get_default_auth_scheme;
  const host::identity::ClientAwareService& client_aware_service;
  const host::identity::VerifyTokenService& verify_token_service;
  const host::store::ThirdPartyIntegrationService& third_party_integration_service;
  host::CacheService& cache;
  const host::ConfigService& config;
  std::shared_ptr<http::Client> http;
};

// Builds a plugin's router; the plugin then calls its _init_routes().
using RoutesFactory = std::function<std::shared_ptr<GoogleApiRoutes>(const GoogleRoutesContext&)>;

class GoogleApiPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  // Random bytes in the code of an OAuth state.
  static constexpr std::size_t DEFAULT_TOKEN_LENGTH = 16;
  static constexpr std::string_view kName = "google";

  // openid, userinfo.email, userinfo.profile: what every Google plugin asks
  // for before its own API scopes.
  [[nodiscard]] static const std::vector<std::string>& base_scope();

  // The plugin "google". Keeps references to the host services, which
  // outlive every plugin.
  explicit GoogleApiPlugin(const server::PluginContext& context);

  [[nodiscard]] const std::vector<std::string>& scope() const noexcept { return scope_; }
  // {"web": {"client_id", "client_secret", "auth_uri", "token_uri"}}
  [[nodiscard]] const json::Object& client_config() const noexcept { return client_config_; }
  [[nodiscard]] const std::shared_ptr<GoogleApiRoutes>& routes() const noexcept { return routes_; }

  // The credential master-key callers act with; nothing sets one by default,
  // and such callers then get a 401.
  void with_authentication_scheme(std::shared_ptr<auth::GoogleCredentials> scheme);
  [[nodiscard]] std::shared_ptr<auth::GoogleCredentials> auth_scheme() const;

  [[nodiscard]] client::WebFlow create_flow(const std::string& redirect_uri) const;
  // VESK_API_URL + "/connectors/<name>/success-authorize-callback"
  [[nodiscard]] std::string _get_redirect_uri() const;

  // The consent URL (access_type offline, include_granted_scopes "false",
  // prompt consent) with a state holding the caller's client and user.
  std::string initialize_authorization(const std::string& callback_url,
                                       const handler::ExposedDefaultHeaders& headers) override;
  // Always refused: 501 "Custom configuration not supported by this plugin".
  json::Value initialize_custom_configuration(const json::Object& configuration,
                                              const handler::ExposedDefaultHeaders& headers) override;
  // Exchanges the code, looks up the account's e-mail address, stores a new
  // integration (UserAlreadyExistsException when linked already) and answers
  // the address.
  std::string success_authorize_callback(const json::Object& arguments) override;
  // The account's "email" from Google's user info, for an access token.
  [[nodiscard]] std::string _get_google_user_identifier(const std::string& token) const;

  void select_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) override;
  bool user_has_integration(const handler::ExposedDefaultHeaders& headers) override;
  // The stored record, after a refresh and write-back when its token is no
  // longer valid. Only for clients allowed to read integrations.
  json::Value get_integration(const std::string& user_identifier,
                              const handler::ExposedDefaultHeaders& headers) override;
  // Revokes the access token at Google, then deletes the record.
  void remove_integration(const std::string& user_identifier, const handler::ExposedDefaultHeaders& headers) override;

  // The record updated with new tokens when it needed and got a refresh;
  // otherwise (no refresh needed, or the refresh failed, which is logged) the
  // record as given. A malformed auth string or expiry fails.
  [[nodiscard]] host::store::ThirdPartyIntegrationAuth _refresh_integration_auth_token(
      const host::store::ThirdPartyIntegrationAuth& integration) const;
  void _revoke_google_access_token(const std::string& token) const;

 protected:
  // For plugins built on this one: their identity, scopes (beginning with
  // base_scope()) and router.
  GoogleApiPlugin(const server::PluginContext& context, handler::PluginInfo info, std::vector<std::string> scope,
                  const RoutesFactory& make_routes);

  [[nodiscard]] const common::helper::HeaderHelper& header_helper() const noexcept { return header_helper_; }
  [[nodiscard]] const std::shared_ptr<http::Client>& http() const noexcept { return http_; }

 private:
  const host::ConfigService& config_;
  const host::store::ThirdPartyIntegrationService& third_party_integration_service_;
  std::shared_ptr<http::Client> http_;
  std::vector<std::string> scope_;
  common::helper::HeaderHelper header_helper_;
  json::Object client_config_;
  mutable std::mutex auth_scheme_mutex_;
  std::shared_ptr<auth::GoogleCredentials> auth_scheme_;
  std::shared_ptr<GoogleApiRoutes> routes_;
};

// Adds the plugin "google" to the server's plugin list.
void add_google_plugin(server::PluginList& plugins);

}  // namespace vesk::google
