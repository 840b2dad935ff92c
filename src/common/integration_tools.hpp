#pragma once
// The two tools every integration plugin's MCP server offers in place of its
// integration routes: "initiate_<plugin>_integration" starts linking the
// caller's account (an OAuth 2.0 authorization URL, or a configuration stored
// at once) and "check_user_has_<plugin>_integration" tells whether the caller
// has linked one. Both take the caller from the MCP server's own completion of
// a tool call's headers.

#include "common/link_schemes/schemes.hpp"
#include "common/requests.hpp"
#include "handler/header.hpp"
#include "handler/plugin.hpp"
#include "json/json.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::common {

class IntegrationEndpoints;

// What the two tools ask of a plugin. Both integration plugin bases (account
// linking, remote tool catalogue) offer it; the plugin must outlive the
// server's tools.
struct IntegrationOperations {
  std::string name;
  std::function<link_schemes::PluginAuthenticationSchemeResponse()> available_auth_schemes;
  // The operation behind POST "/integrations".
  std::function<json::Value(const AuthorizationRequest&, const handler::ExposedDefaultHeaders&)>
      handle_initialize_authorization;
  std::function<bool(const handler::ExposedDefaultHeaders&)> user_has_integration;
};

[[nodiscard]] IntegrationOperations integration_operations(IntegrationEndpoints& plugin);

// Adds both tools to `mcp`, unless the plugin offers no authentication scheme
// (then neither).
void initialize_authentication_tool(mcp_protocol::Server& mcp, const IntegrationOperations& plugin,
                                    handler::McpCallerHeaders caller_headers);

// The initiate tool's description for the plugin and its scheme types in order.
[[nodiscard]] std::string generate_initiate_integration_tool_description(
    std::string_view plugin_name, const std::vector<std::string>& available_authentication_methods);

[[nodiscard]] std::string generate_check_integration_tool_description(std::string_view plugin_name);

// "github" -> "GithubAuthType", "google_drive" -> "Google_driveAuthType".
[[nodiscard]] std::string auth_type_enum_name(std::string_view plugin_name);

}  // namespace vesk::common
