#pragma once
// Makes one MCP server per plugin, each with its own HTTP application whose
// endpoint is "/mcp" and which serves statelessly; the MCP handler mounts each
// at "/" + plugin name. When an authentication provider is given (the OAuth
// side's proxy, when Google sign-in is configured) every server uses it and a
// central server "<mcp_name>_oauth" carries its routes at the application root.

#include "mcp_protocol/auth_provider.hpp"
#include "mcp_protocol/http_app.hpp"
#include "mcp_protocol/server.hpp"
#include "mcp_sign_in/mcp_settings.hpp"
#include "web/app.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vesk::handler::mcp {

struct GeneratedMcpServers {
  mcp_sign_in::McpServers mcps;
  mcp_sign_in::McpApps mcp_apps;
  // Present exactly when an authentication provider was given.
  std::shared_ptr<web::App> oauth_app;
};

class McpGenerator {
 public:
  // `auth_provider`: shared by every server; null leaves the servers without
  // transport authentication (the tools' own API-key check then stands alone).
  explicit McpGenerator(mcp_sign_in::McpSettings settings, std::shared_ptr<mcp_protocol::AuthProvider> auth_provider = nullptr);

  // One server named `mcp_name` + "_" + plugin name per plugin, in order.
  // Generating again adds to the maps; a name seen before gets the new server
  // and application in its old place. Throws std::invalid_argument for an
  // empty plugin name (the servers made before it stay).
  const GeneratedMcpServers& generate_mcp_servers(const std::vector<std::string>& plugin_names,
                                                  const std::string& mcp_name = "vesk");

  [[nodiscard]] const GeneratedMcpServers& generated() const noexcept { return generated_; }
  [[nodiscard]] const std::shared_ptr<mcp_protocol::Server>& oauth_mcp() const noexcept { return oauth_mcp_; }
  [[nodiscard]] const std::shared_ptr<mcp_protocol::AuthProvider>& auth_provider() const noexcept {
    return auth_provider_;
  }
  [[nodiscard]] const mcp_sign_in::McpSettings& settings() const noexcept { return settings_; }

 private:
  [[nodiscard]] mcp_protocol::HttpAppOptions app_options(std::string endpoint_path) const;

  mcp_sign_in::McpSettings settings_;
  std::shared_ptr<mcp_protocol::AuthProvider> auth_provider_;
  GeneratedMcpServers generated_;
  std::shared_ptr<mcp_protocol::Server> oauth_mcp_;
};

}  // namespace vesk::handler::mcp
