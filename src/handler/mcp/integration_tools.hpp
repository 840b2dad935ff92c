#pragma once
// The two tools every integration plugin's MCP server offers in place of its
// integration routes: "initiate_<plugin>_integration" starts linking the
// caller's account (an OAuth 2.0 authorization URL, or a configuration stored
// at once) and "check_user_has_<plugin>_integration" tells whether the caller
// has linked one. Both take the caller from the headers of the MCP request,
// completed by the header manager without its per-request cache.

#include "handler/mcp/token_mapper.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::common {
class ThirdPartyIntegrationPlugin;
}  // namespace vesk::common

namespace vesk::handler::mcp::protocol {
class Server;
}  // namespace vesk::handler::mcp::protocol

namespace vesk::handler::mcp {

// Adds both tools to `mcp`, unless the plugin offers no authentication scheme
// (then neither). The plugin must outlive the server's tools.
void initialize_authentication_tool(protocol::Server& mcp, common::ThirdPartyIntegrationPlugin& plugin,
                                    std::shared_ptr<TokenMapper> token_mapper = nullptr);

// The initiate tool's description for the plugin and its scheme types in order.
[[nodiscard]] std::string generate_initiate_integration_tool_description(
    std::string_view plugin_name, const std::vector<std::string>& available_authentication_methods);

[[nodiscard]] std::string generate_check_integration_tool_description(std::string_view plugin_name);

// "github" -> "GithubAuthType", "google_drive" -> "Google_driveAuthType".
[[nodiscard]] std::string auth_type_enum_name(std::string_view plugin_name);

}  // namespace vesk::handler::mcp
