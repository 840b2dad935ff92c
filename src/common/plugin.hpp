#pragma once
// The base of every plugin that links a user's account at an outside service.
// Constructing it registers the seven integration routes (common/
// integration_routes.hpp) on the plugin's router, before the plugin registers
// its own.
//
// A plugin that keeps linked accounts hands the base its IntegrationServices;
// the base then resolves callers and provides select, has, remove and get
// over the integration store (get only for clients allowed to read
// integrations), with two hooks for what differs: revoke_before_removal and
// show_integration. What depends on the outside service (starting a link,
// the OAuth callback, a configuration) is the plugin's own. A plugin built
// without IntegrationServices keeps no accounts: its operations do nothing.
//
// Operations run synchronously on the server worker that serves the request.

#include "common/link_schemes/schemes.hpp"
#include "common/caller.hpp"
#include "common/exception.hpp"
#include "common/helper/integration.hpp"
#include "common/integration_routes.hpp"
#include "common/requests.hpp"
#include "handler/plugin.hpp"
#include "json/json.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace vesk::handler {
struct ExposedDefaultHeaders;
struct RedirectAnswer;
}  // namespace vesk::handler
namespace vesk::host {
class CacheService;
}
namespace vesk::host::store {
class ThirdPartyIntegrationService;
struct ThirdPartyIntegrationAuth;
}  // namespace vesk::host::store

namespace vesk::common {

// Turns a failed OAuth callback into the code the caller receives: by the
// provider's error text, or by the exact class of an error the plugin raised
// (a subclass is not its base). Anything not listed gives INTEGRATION_ERROR.
class OAuth2ErrorMapping {
 public:
  OAuth2ErrorMapping(std::unordered_map<std::string, VeskOAuth2ErrorEnum> by_text,
                     std::unordered_map<std::type_index, VeskOAuth2ErrorEnum> by_class)
      : by_text_(std::move(by_text)), by_class_(std::move(by_class)) {}

  [[nodiscard]] VeskOAuth2ErrorEnum get(std::string_view error_text) const;
  [[nodiscard]] VeskOAuth2ErrorEnum get(const std::type_info& error_class) const;

  // "access_denied" -> CANCELLED_ERROR, UserAlreadyExistsException -> USER_DUPLICATE_ERROR.
  [[nodiscard]] static const OAuth2ErrorMapping& standard();

 private:
  std::unordered_map<std::string, VeskOAuth2ErrorEnum> by_text_;
  std::unordered_map<std::type_index, VeskOAuth2ErrorEnum> by_class_;
};

// The host services a plugin that keeps linked accounts works with; all
// outlive every plugin.
struct IntegrationServices {
  const host::store::ThirdPartyIntegrationService& store;
  const host::identity::ClientAwareService& clients;
  const host::identity::VerifyTokenService& tokens;
  // Holds the OAuth states between start and callback.
  host::CacheService& cache;
};

class ThirdPartyIntegrationPlugin : public handler::Plugin, public IntegrationEndpoints {
 public:
  // A plugin that keeps no accounts.
  ThirdPartyIntegrationPlugin(handler::PluginInfo info, std::shared_ptr<handler::Router> router);
  // A plugin that keeps linked accounts under its name. `state_token_length`:
  // random characters in the code of an OAuth state; `state_ttl`: how long a
  // started link may take before its state is refused.
  ThirdPartyIntegrationPlugin(handler::PluginInfo info, std::shared_ptr<handler::Router> router,
                              const IntegrationServices& services,
                              std::size_t state_token_length = helper::IntegrationHelper::DEFAULT_TOKEN_LENGTH,
                              std::chrono::seconds state_ttl = helper::IntegrationHelper::DEFAULT_STATE_TTL);

  [[nodiscard]] IntegrationEndpoints* integration_endpoints() override { return this; }
  [[nodiscard]] const std::string& integration_name() const override { return name(); }

  // handler::kConnectorsPrefix + name + "/success-authorize-callback": a path only;
  // plugins put VESK_API_URL in front of it for the redirect URI they register.
  [[nodiscard]] std::string authorize_callback_url() const;

  // One OAuth 2.0 scheme unless the plugin says otherwise.
  [[nodiscard]] link_schemes::PluginAuthenticationSchemeResponse available_auth_schemes() const override;

  // The caller of one request (resolved on first ask).
  [[nodiscard]] Caller caller(const handler::ExposedDefaultHeaders& headers) const {
    return Caller(callers_ ? &*callers_ : nullptr, headers);
  }

  // Route functions, also called directly by the MCP integration tools.
  // A callback_url that is not an absolute http(s) URL is refused with 400:
  // the browser is later sent there.
  [[nodiscard]] json::Value handle_initialize_authorization(const AuthorizationRequest& request,
                                                            const handler::ExposedDefaultHeaders& headers) override;
  // Never fail: errors become {"success": false, "error": message}.
  [[nodiscard]] json::Value handle_select_integration(const std::string& user_identifier,
                                                      const handler::ExposedDefaultHeaders& headers) override;
  [[nodiscard]] json::Value handle_user_has_integration(const handler::ExposedDefaultHeaders& headers) override;
  [[nodiscard]] json::Value handle_remove_integration(const std::string& user_identifier,
                                                      const handler::ExposedDefaultHeaders& headers) override;
  // The plugin's value, or {"success": false, "error": message}; an expired
  // token asks the user to log in again.
  [[nodiscard]] json::Value handle_get_integration(const std::string& user_identifier,
                                                   const handler::ExposedDefaultHeaders& headers) override;
  // The callback route: a failure after the state was redeemed sends the
  // browser on to the caller's page with "error" set (302), not to an error
  // page of this server.
  [[nodiscard]] handler::RouteResult handle_callback_route(const QueryParams& query) override;

  // The public OAuth callback: redeems the state, hands the query (with the
  // decoded state under "state") to success_authorize_callback, and answers a
  // 307 redirect to the caller's callback URL with "user_identifier" added.
  // InvalidOAuth2StateException for a missing or spent state;
  // OAuth2CallbackException for a provider error or a failure of the plugin.
  [[nodiscard]] handler::RedirectAnswer handle_authorize_callback(const QueryParams& query);

  // The plugin's own operations. Starting a link answers the address the
  // user goes to; absent (JSON null) for a plugin that links no accounts.
  [[nodiscard]] virtual std::optional<std::string> initialize_authorization(const std::string& callback_url,
                                                                            const Caller& caller);
  [[nodiscard]] virtual json::Value initialize_custom_configuration(const json::Object& configuration,
                                                                    const Caller& caller);
  // `arguments`: every query parameter by name (text), "state" holding the
  // decoded state object. Answers the linked account's identifier, or "".
  [[nodiscard]] virtual std::string success_authorize_callback(const json::Object& arguments);

  // The stored-integration operations. Defaults (with IntegrationServices):
  // select and remove name the caller's account (IntegrationDoesNotExist,
  // 404, when there is none); get is refused (401) to clients without the
  // read right. Without IntegrationServices the check answers absent (JSON
  // null): such a plugin neither has nor lacks an account. Removal answers
  // what the caller should be told beside success (revoke_before_removal's
  // note), if anything.
  virtual void select_integration(const std::string& user_identifier, const Caller& caller);
  [[nodiscard]] virtual std::optional<bool> user_has_integration(const Caller& caller);
  virtual std::optional<std::string> remove_integration(const std::string& user_identifier, const Caller& caller);
  [[nodiscard]] virtual json::Value get_integration(const std::string& user_identifier, const Caller& caller);

  [[nodiscard]] const std::shared_ptr<helper::IntegrationHelper>& integration_helper() const noexcept {
    return integration_helper_;
  }

 protected:
  // Runs before a stored integration is deleted (a provider revokes its
  // grant here); a failure keeps the record. Answers a note for the caller
  // when something could not be done but need not stop the removal.
  virtual std::optional<std::string> revoke_before_removal(const host::store::ThirdPartyIntegrationAuth& record);
  // Ends the grant of a stored integration and deletes its record; answers
  // the note for the caller. By default revoke_before_removal, then
  // delete_revoked. A plugin that must revoke a credential a renewal stored
  // meanwhile before the record goes overrides it (as X does).
  virtual std::optional<std::string> revoke_and_delete(const host::store::ThirdPartyIntegrationAuth& record);
  // Deletes the record that was read and revoked (as a detached step: the
  // grant is gone already), found by its id and only while it holds the
  // credential revoked: a link made again since is another one, and stays.
  // IntegrationDoesNotExistException when the record is gone; a 409 when a
  // renewal replaced its credential meanwhile with one the revocation left
  // live (renewal_outlives_revocation): the record stays, to be removed again.
  void delete_revoked(const host::store::ThirdPartyIntegrationAuth& record) const;
  // Whether a credential a renewal stores while the record's removal revokes
  // the one it read is live still. False for a plugin whose revocation ends the
  // whole grant (what a renewal gives included) or that revokes nothing: its
  // record goes whatever credential it holds.
  [[nodiscard]] virtual bool renewal_outlives_revocation() const { return true; }
  // How a stored integration is shown to a client allowed to read it: by
  // default the record without its credential.
  [[nodiscard]] virtual json::Value show_integration(const host::store::ThirdPartyIntegrationAuth& record);

  // Tests and plugins with their own state store set it here.
  void set_integration_helper(std::shared_ptr<helper::IntegrationHelper> helper) {
    integration_helper_ = std::move(helper);
  }
  // Null for a plugin that keeps no accounts.
  [[nodiscard]] const host::store::ThirdPartyIntegrationService* store() const noexcept { return store_; }

  // A plugin with its own codes overrides this.
  [[nodiscard]] virtual const OAuth2ErrorMapping& oauth2_error_mapping() const {
    return OAuth2ErrorMapping::standard();
  }

 private:
  // Deletes the record read (found by its id), whatever it holds now, as a
  // detached step; IntegrationDoesNotExistException when it is gone.
  void delete_read(const host::store::ThirdPartyIntegrationAuth& record) const;

  const host::store::ThirdPartyIntegrationService* store_ = nullptr;
  std::optional<CallerResolver> callers_;
  std::shared_ptr<helper::IntegrationHelper> integration_helper_;
};

}  // namespace vesk::common
