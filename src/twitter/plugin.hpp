#pragma once
// Twitter API plugin: links a user's X account by OAuth 2.0 with PKCE (S256),
// stores the token record as an integration, revokes its tokens at X before
// removing one, and serves the X read routes.
//
// The PKCE verifier never leaves the server: it is kept (encrypted) in the
// host cache under the state's random code for the state's lifetime and
// redeemed once by the callback; the state sent to the browser and X holds
// only the caller's client and user.

#include "common/oauth/token_refresh.hpp"
#include "common/plugin.hpp"
#include "twitter/credentials/token.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vesk::host {
class CacheService;
}
namespace vesk::host::crypto {
class EncryptionManager;
}
namespace vesk::server {
class PluginList;
struct PluginContext;
}  // namespace vesk::server

namespace vesk::twitter {

// Connector name of X integrations; the plugin's name.
inline constexpr std::string_view INTEGRATION_NAME = "twitter";

class TwitterApiPlugin : public common::ThirdPartyIntegrationPlugin {
 public:
  explicit TwitterApiPlugin(const server::PluginContext& context);

  // The X authorization URL: response_type, client_id, redirect_uri, the
  // seven scopes, state, code_challenge, code_challenge_method "S256".
  std::optional<std::string> initialize_authorization(const std::string& callback_url, const common::Caller& caller) override;
  // Always refused: 501 "Custom configuration not supported by this plugin".
  json::Value initialize_custom_configuration(const json::Object& configuration,
                                              const common::Caller& caller) override;
  // Redeems the verifier, exchanges the code, looks up the X username and
  // stores a new integration; answers the username.
  std::string success_authorize_callback(const json::Object& arguments) override;

  [[nodiscard]] std::string get_redirect_uri() const;
  // S256: base64url (unpadded) of the verifier's SHA-256.
  [[nodiscard]] static std::string create_code_challenge(std::string_view verifier);

 protected:
  // Revokes the access token, then the refresh token, skipping one the
  // record lacks, and deletes the record only while it still holds them; a
  // pair a renewal stored meanwhile is revoked in turn (a few times at most,
  // then the record is kept and the caller asked to try again). X refusing a
  // revocation, whatever its status, does not stop the removal; X out of
  // reach fails it and keeps the record, so the user can retry.
  std::optional<std::string> revoke_and_delete(const host::store::ThirdPartyIntegrationAuth& record) override;
  // The stored record as it is, token record included.
  json::Value show_integration(const host::store::ThirdPartyIntegrationAuth& record) override;

 private:
  [[nodiscard]] std::string verifier_key(std::string_view state_code) const;

  host::CacheService& cache_;
  const host::crypto::EncryptionManager& encryption_;
  credentials::TwitterSettings settings_;
  std::string api_url_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<const common::oauth::SingleFlightRefresh> refresher_;
};

// Adds the plugin "twitter" to the server's plugin list.
void add_twitter_plugin(server::PluginList& plugins);

}  // namespace vesk::twitter
