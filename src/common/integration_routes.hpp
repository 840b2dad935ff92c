#pragma once
// The seven integration routes every account-linking plugin serves, declared
// once in a table and registered on the plugin's router from it:
//
//   POST   /integrations                     start (OAuth 2.0 or configuration)
//   POST   /integrations/{user_identifier}   select
//   GET    /integration-exists               check
//   DELETE /integrations/{user_identifier}   remove
//   GET    /integrations/{user_identifier}   get
//   GET    /auth-schema                      public
//   GET    /success-authorize-callback       public: the provider's redirect
//
// Both plugin bases (linked accounts, remote tool catalogue) implement
// IntegrationEndpoints; the MCP integration tools call the same object.

#include "common/link_schemes/schemes.hpp"
#include "common/requests.hpp"
#include "handler/plugin.hpp"
#include "json/json.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::handler {
class Router;
class RouteResult;
struct ExposedDefaultHeaders;
}  // namespace vesk::handler

namespace vesk::common {

inline constexpr std::string_view INTEGRATIONS_WITH_USER_PATH = "/integrations/{user_identifier}";

// The callback's query parameters, in the order sent; a repeated name keeps
// its first place and its last value.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

class IntegrationEndpoints : public handler::IntegrationTools {
 public:
  // "initiate_<plugin>_integration" and "check_user_has_<plugin>_integration"
  // (integration_tools.hpp), unless the plugin offers no authentication scheme.
  void add_integration_tools(mcp_protocol::Server& server, handler::McpCallerHeaders caller_headers) final;

  [[nodiscard]] virtual const std::string& integration_name() const = 0;
  [[nodiscard]] virtual link_schemes::PluginAuthenticationSchemeResponse available_auth_schemes() const = 0;
  // {"url": ...} for OAuth 2.0, {"result": ..., "success": true} for a
  // configuration.
  [[nodiscard]] virtual json::Value handle_initialize_authorization(const AuthorizationRequest& request,
                                                                    const handler::ExposedDefaultHeaders& headers) = 0;
  // {"success": true} or {"success": false, "error": message}.
  [[nodiscard]] virtual json::Value handle_select_integration(const std::string& user_identifier,
                                                              const handler::ExposedDefaultHeaders& headers) = 0;
  // {"has_integration": bool}
  [[nodiscard]] virtual json::Value handle_user_has_integration(const handler::ExposedDefaultHeaders& headers) = 0;
  [[nodiscard]] virtual json::Value handle_remove_integration(const std::string& user_identifier,
                                                              const handler::ExposedDefaultHeaders& headers) = 0;
  [[nodiscard]] virtual json::Value handle_get_integration(const std::string& user_identifier,
                                                           const handler::ExposedDefaultHeaders& headers) = 0;
  // What GET "/success-authorize-callback" answers for the provider's query.
  [[nodiscard]] virtual handler::RouteResult handle_callback_route(const QueryParams& query) = 0;
};

// The two sets of route function names and marks in use: linked accounts
// name their functions "_handle_..." and keep "/auth-schema" out of MCP;
// remote tool catalogues name select/remove/get plainly, document them with
// nothing and offer "/auth-schema" as a tool.
enum class IntegrationRouteStyle { kLinkedAccounts, kRemoteCatalogue };

// Registers the seven routes on `router`, in the style's order. `endpoints`
// must outlive the router's routes (it is the plugin owning the router).
void register_integration_routes(handler::Router& router, IntegrationEndpoints& endpoints,
                                 IntegrationRouteStyle style);

}  // namespace vesk::common
