#pragma once
// The base of every plugin that links a user's account at an outside service.
// Constructing it registers the seven integration routes on the plugin's
// router, before the plugin registers its own; everything that depends on the
// outside service is left to the plugin's seven operations.
//
//   POST   /integrations                     start (OAuth 2.0 or configuration)
//   POST   /integrations/{user_identifier}   select
//   GET    /integration-exists               check
//   DELETE /integrations/{user_identifier}   remove
//   GET    /integrations/{user_identifier}   get
//   GET    /auth-schema                      public, not an MCP tool
//   GET    /success-authorize-callback       public: the provider's redirect
//
// Operations run synchronously on the server worker that serves the request.

#include "common/auth/schemes.hpp"
#include "common/exception.hpp"
#include "common/helper/integration.hpp"
#include "common/requests.hpp"
#include "handler/plugin.hpp"
#include "json/json.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::handler {
struct ExposedDefaultHeaders;
struct RedirectAnswer;
}  // namespace vesk::handler

namespace vesk::common {

inline constexpr std::string_view INTEGRATIONS_WITH_USER_PATH = "/integrations/{user_identifier}";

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

// The callback's query parameters, in the order sent; a repeated name keeps
// its first place and its last value.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

class ThirdPartyIntegrationPlugin : public handler::Plugin {
 public:
  // Registers the integration routes on `router`.
  ThirdPartyIntegrationPlugin(handler::PluginInfo info, std::shared_ptr<handler::Router> router);

  // "/connectors/" + name + "/success-authorize-callback": a path only; plugins
  // put VESK_API_URL in front of it for the redirect URI they register.
  [[nodiscard]] std::string authorize_callback_url() const;

  // One OAuth 2.0 scheme unless the plugin says otherwise.
  [[nodiscard]] virtual auth::PluginAuthenticationSchemeResponse available_auth_schemes() const;

  // Route functions, also called directly by the MCP integration tools.
  // {"url": ...} for OAuth 2.0, {"result": ..., "success": true} for a
  // configuration. A callback_url that is not an absolute http(s) URL is
  // refused with 400: the browser is later sent there.
  [[nodiscard]] json::Value _handle_initialize_authorization(const AuthorizationRequest& request,
                                                             const handler::ExposedDefaultHeaders& headers);
  // {"success": true}, or {"success": false, "error": message}; never fail.
  [[nodiscard]] json::Value _handle_select_integration(const std::string& user_identifier,
                                                       const handler::ExposedDefaultHeaders& headers);
  [[nodiscard]] json::Value _handle_user_has_integration(const handler::ExposedDefaultHeaders& headers);
  [[nodiscard]] json::Value _handle_remove_integration(const std::string& user_identifier,
                                                       const handler::ExposedDefaultHeaders& headers);
  // The plugin's value, or {"success": false, "error": message}; an expired
  // token asks the user to log in again.
  [[nodiscard]] json::Value _handle_get_integration(const std::string& user_identifier,
                                                    const handler::ExposedDefaultHeaders& headers);

  // The public OAuth callback: redeems the state, hands the query (with the
  // decoded state under "state") to success_authorize_callback, and answers a
  // 307 redirect to the caller's callback URL with "user_identifier" added.
  // InvalidOAuth2StateException for a missing or spent state;
  // OAuth2CallbackException for a provider error or a failure of the plugin,
  // which the route answers as a 302 redirect to the callback URL with
  // "error" set to the code.
  [[nodiscard]] handler::RedirectAnswer handle_authorize_callback(const QueryParams& query);

  // The plugin's operations.
  [[nodiscard]] virtual std::string initialize_authorization(const std::string& callback_url,
                                                             const handler::ExposedDefaultHeaders& headers) = 0;
  [[nodiscard]] virtual json::Value initialize_custom_configuration(const json::Object& configuration,
                                                                    const handler::ExposedDefaultHeaders& headers) = 0;
  // `arguments`: every query parameter by name (text), "state" holding the
  // decoded state object. Answers the linked account's identifier, or "".
  [[nodiscard]] virtual std::string success_authorize_callback(const json::Object& arguments) = 0;
  virtual void remove_integration(const std::string& user_identifier,
                                  const handler::ExposedDefaultHeaders& headers) = 0;
  [[nodiscard]] virtual bool user_has_integration(const handler::ExposedDefaultHeaders& headers) = 0;
  virtual void select_integration(const std::string& user_identifier,
                                  const handler::ExposedDefaultHeaders& headers) = 0;
  [[nodiscard]] virtual json::Value get_integration(const std::string& user_identifier,
                                                    const handler::ExposedDefaultHeaders& headers) = 0;

  [[nodiscard]] const std::shared_ptr<helper::IntegrationHelper>& integration_helper() const noexcept {
    return integration_helper_;
  }

 protected:
  // Every plugin that offers OAuth 2.0 sets its state store; the callback
  // needs it only when a request arrives.
  void set_integration_helper(std::shared_ptr<helper::IntegrationHelper> helper) {
    integration_helper_ = std::move(helper);
  }

  // A plugin with its own codes overrides this.
  [[nodiscard]] virtual const OAuth2ErrorMapping& oauth2_error_mapping() const {
    return OAuth2ErrorMapping::standard();
  }

 private:
  void register_integration_routes();

  std::shared_ptr<helper::IntegrationHelper> integration_helper_;
};

}  // namespace vesk::common
