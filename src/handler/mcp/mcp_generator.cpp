#include "handler/mcp/mcp_generator.hpp"

#include "handler/plugin.hpp"
#include "host/config_service.hpp"

#include <stdexcept>

namespace vesk::handler::mcp {

McpSettings McpSettings::from_config(const host::ConfigService& config) {
  McpSettings settings;
  settings.google_client_id = config.get_string("GOOGLE_CLIENT_ID");
  settings.google_client_secret = config.get_string("GOOGLE_CLIENT_SECRET");
  settings.public_base_url = config.get_string(std::string(VESK_API_URL));
  if (settings.public_base_url.empty()) settings.public_base_url = kDefaultPublicBaseUrl;
  const long batch = config.get_int("VESK_MCP_MAX_BATCH_LENGTH", static_cast<long>(settings.max_batch_length));
  if (batch < 1) throw std::invalid_argument("setting VESK_MCP_MAX_BATCH_LENGTH must be at least 1");
  settings.max_batch_length = static_cast<std::size_t>(batch);
  const long seconds = config.get_int(
      "VESK_MCP_REQUEST_TIMEOUT_SECONDS",
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(settings.request_deadline).count()));
  if (seconds < 1) throw std::invalid_argument("setting VESK_MCP_REQUEST_TIMEOUT_SECONDS must be at least 1");
  settings.request_deadline = std::chrono::seconds(seconds);
  const long client_ttl = config.get_int("VESK_OAUTH_CLIENT_TTL_SECONDS", settings.oauth_client_ttl.count());
  if (client_ttl < 1) throw std::invalid_argument("setting VESK_OAUTH_CLIENT_TTL_SECONDS must be at least 1");
  settings.oauth_client_ttl = std::chrono::seconds(client_ttl);
  settings.oauth_registrations_per_minute =
      config.get_int("VESK_OAUTH_REGISTRATIONS_PER_MINUTE", settings.oauth_registrations_per_minute);
  if (settings.oauth_registrations_per_minute < 0) {
    throw std::invalid_argument("setting VESK_OAUTH_REGISTRATIONS_PER_MINUTE must not be negative");
  }
  return settings;
}

McpGenerator::McpGenerator(McpSettings settings, std::shared_ptr<protocol::AuthProvider> auth_provider)
    : settings_(std::move(settings)), auth_provider_(std::move(auth_provider)) {}

protocol::HttpAppOptions McpGenerator::app_options(std::string endpoint_path) const {
  return protocol::HttpAppOptions{.endpoint_path = std::move(endpoint_path),
                                  .origins = protocol::OriginPolicy({settings_.public_base_url}),
                                  .max_batch_length = settings_.max_batch_length,
                                  .request_deadline = settings_.request_deadline};
}

const GeneratedMcpServers& McpGenerator::generate_mcp_servers(const std::vector<std::string>& plugin_names,
                                                              const std::string& mcp_name) {
  if (auth_provider_) {
    oauth_mcp_ = std::make_shared<protocol::Server>(mcp_name + "_oauth", auth_provider_);
    generated_.oauth_app = protocol::make_http_app(oauth_mcp_, app_options(""));
  }
  for (const auto& name : plugin_names) {
    if (name.empty()) throw std::invalid_argument("Plugin class without a name cannot get an MCP server.");
    auto server = std::make_shared<protocol::Server>(mcp_name + "_" + name, auth_provider_);
    generated_.mcps.put(name, server);
    generated_.mcp_apps.put(name, protocol::make_http_app(server, app_options("/mcp")));
  }
  return generated_;
}

}  // namespace vesk::handler::mcp
