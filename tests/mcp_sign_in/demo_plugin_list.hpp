#pragma once
// The plugin list the sign-in tests serve: one demo plugin whose MCP server
// asks for the OAuth sign-in.

#include <memory>
#include <vector>

#include "handler/mcp/mcp_test_support.hpp"
#include "server/plugin_list.hpp"

namespace vesk::mcp_sign_in::testing {

inline server::PluginList oauth_demo_plugins() {
  server::PluginList plugins;
  plugins.add("demo", [](const server::PluginContext& context) {
    return std::make_shared<handler::mcp::testing::DemoPlugin>(
        "demo",
        std::vector<common::link_schemes::PluginAuthenticationScheme>{
            common::link_schemes::OAuth2AuthenticationScheme()},
        context.router);
  });
  return plugins;
}

}  // namespace vesk::mcp_sign_in::testing
