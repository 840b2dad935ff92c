#pragma once
// Ruvika API plugin: links a user's account in one tenant of the HR service
// through the OAuth 2.0 authorization-code flow, stores the tokens with the
// tenant as an integration, renews them (once among concurrent requests) and
// serves POST "/userinfo".

#include "common/oauth/token_refresh.hpp"
#include "common/plugin.hpp"
#include "ruvika/route_deps.hpp"
#include "ruvika/settings.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::server {
class PluginList;
struct PluginContext;
}  // namespace vesk::server

namespace vesk::ruvika {

// Connector name of HR integrations; the plugin's name.
inline constexpr std::string_view INTEGRATION_NAME = "ruvika";

class RuvikaPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  static constexpr std::chrono::seconds DEFAULT_TIMEOUT{10};

  explicit RuvikaPlugin(const server::PluginContext& context);

  // Sets the authentication scheme for the plugin: what master-key callers
  // act with. Nothing sets one by default; master-key calls then get 401.
  void with_authentication_scheme(std::shared_ptr<const credentials::RuvikaCredentials> scheme);

  // The authorization URL: response_type, client_id, redirect_uri,
  // scope "all" and a state holding the caller's client and user.
  std::optional<std::string> initialize_authorization(const std::string& callback_url, const common::Caller& caller) override;
  // Always refused: 501 "Custom configuration not supported by this plugin".
  json::Value initialize_custom_configuration(const json::Object& configuration,
                                              const common::Caller& caller) override;
  // Checks the tenant, exchanges the code for that tenant, looks up the
  // user's e-mail and stores a new integration; answers e-mail + "_" + tenant.
  std::string success_authorize_callback(const json::Object& arguments) override;

  [[nodiscard]] std::string get_redirect_uri() const;

 protected:
  // The record with fresh tokens when they had expired or were about to.
  json::Value show_integration(const host::store::ThirdPartyIntegrationAuth& record) override;
  // A removal revokes nothing at the service: a credential a renewal stored
  // meanwhile is no reason to keep the record.
  [[nodiscard]] bool renewal_outlives_revocation() const override { return false; }

 private:
  [[nodiscard]] json::Object get_token(const std::string& code, const std::string& tenant) const;
  [[nodiscard]] std::string get_user_identifier(const std::string& access_token, const std::string& tenant) const;

  RuvikaSettings settings_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<const common::oauth::SingleFlightRefresh> refresher_;
  std::shared_ptr<DefaultCredentials> default_credentials_ = std::make_shared<DefaultCredentials>();
};

// Adds the plugin "ruvika" to the server's plugin list.
void add_ruvika_plugin(server::PluginList& plugins);

}  // namespace vesk::ruvika
