#include "handler/mcp/mcp_generator.hpp"

#include <stdexcept>

namespace vesk::handler::mcp {

McpGenerator::McpGenerator(mcp_sign_in::McpSettings settings, std::shared_ptr<mcp_protocol::AuthProvider> auth_provider)
    : settings_(std::move(settings)), auth_provider_(std::move(auth_provider)) {}

mcp_protocol::HttpAppOptions McpGenerator::app_options(std::string endpoint_path) const {
  return mcp_protocol::HttpAppOptions{.endpoint_path = std::move(endpoint_path),
                                  .origins = mcp_protocol::OriginPolicy({settings_.public_base_url}),
                                  .max_batch_length = settings_.max_batch_length,
                                  .max_batch_answer_bytes = settings_.max_batch_answer_bytes,
                                  .request_deadline = settings_.request_deadline};
}

const GeneratedMcpServers& McpGenerator::generate_mcp_servers(const std::vector<std::string>& plugin_names,
                                                              const std::string& mcp_name) {
  if (auth_provider_) {
    oauth_mcp_ = std::make_shared<mcp_protocol::Server>(mcp_name + "_oauth", auth_provider_);
    generated_.oauth_app = mcp_protocol::make_http_app(oauth_mcp_, app_options(""));
  }
  for (const auto& name : plugin_names) {
    if (name.empty()) throw std::invalid_argument("Plugin class without a name cannot get an MCP server.");
    auto server = std::make_shared<mcp_protocol::Server>(mcp_name + "_" + name, auth_provider_);
    generated_.mcps.put(name, server);
    generated_.mcp_apps.put(name, mcp_protocol::make_http_app(server, app_options("/mcp")));
  }
  return generated_;
}

}  // namespace vesk::handler::mcp
