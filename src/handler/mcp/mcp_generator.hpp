#pragma once
// Makes one MCP server per plugin, each with its own HTTP application whose
// endpoint is "/mcp" and which serves statelessly; the MCP handler mounts each
// at "/" + plugin name. When an authentication provider is given (the OAuth
// side's proxy, when Google sign-in is configured) every server uses it and a
// central server "<mcp_name>_oauth" carries its routes at the application root.

#include "handler/mcp/protocol/auth_provider.hpp"
#include "handler/mcp/protocol/http_app.hpp"
#include "handler/mcp/protocol/server.hpp"
#include "web/app.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk::host {
class ConfigService;
}  // namespace vesk::host

namespace vesk::handler::mcp {

// Settings of the MCP exposure, read once.
struct McpSettings {
  // GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET: Google sign-in for MCP is on
  // only when both are non-empty.
  std::string google_client_id;
  std::string google_client_secret;
  // VESK_API_URL: the public base URL. Browser pages of this origin (and of
  // loopback origins) may call the MCP endpoints; other Origin headers are
  // refused. Unset or empty: kDefaultPublicBaseUrl.
  std::string public_base_url;
  // VESK_MCP_MAX_BATCH_LENGTH: most messages in one JSON-RPC batch (at least 1).
  std::size_t max_batch_length = protocol::HttpAppOptions::kDefaultMaxBatchLength;
  // VESK_MCP_REQUEST_TIMEOUT_SECONDS: how long one MCP request may keep working
  // (at least 1).
  std::chrono::milliseconds request_deadline = protocol::HttpAppOptions::kDefaultRequestDeadline;

  // VESK_OAUTH_CLIENT_TTL_SECONDS: how long a client registered with the
  // sign-in is kept after its registration or last token grant.
  std::chrono::seconds oauth_client_ttl = std::chrono::hours(24 * 30);
  // VESK_OAUTH_REGISTRATIONS_PER_MINUTE: client registrations one address may
  // make per minute; 0: no limit.
  long oauth_registrations_per_minute = 10;

  static constexpr const char* kDefaultPublicBaseUrl = "http://127.0.0.1:8080";

  [[nodiscard]] bool google_sign_in_configured() const noexcept {
    return !google_client_id.empty() && !google_client_secret.empty();
  }
  [[nodiscard]] static McpSettings from_config(const host::ConfigService& config);
};

// Insertion-ordered map from plugin name to value; a name seen again keeps its
// place and takes the new value.
template <class T>
class NamedMap {
 public:
  void put(const std::string& name, T value) {
    for (auto& [present, old] : entries_) {
      if (present == name) {
        old = std::move(value);
        return;
      }
    }
    entries_.emplace_back(name, std::move(value));
  }
  // Null when absent.
  [[nodiscard]] const T* find(const std::string& name) const noexcept {
    for (const auto& [present, value] : entries_) {
      if (present == name) return &value;
    }
    return nullptr;
  }
  [[nodiscard]] const std::vector<std::pair<std::string, T>>& entries() const noexcept { return entries_; }
  [[nodiscard]] bool empty() const noexcept { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, T>> entries_;
};

using McpServers = NamedMap<std::shared_ptr<protocol::Server>>;
using McpApps = NamedMap<std::shared_ptr<web::App>>;

struct GeneratedMcpServers {
  McpServers mcps;
  McpApps mcp_apps;
  // Present exactly when an authentication provider was given.
  std::shared_ptr<web::App> oauth_app;
};

class McpGenerator {
 public:
  // `auth_provider`: shared by every server; null leaves the servers without
  // transport authentication (the tools' own API-key check then stands alone).
  explicit McpGenerator(McpSettings settings, std::shared_ptr<protocol::AuthProvider> auth_provider = nullptr);

  // One server named `mcp_name` + "_" + plugin name per plugin, in order.
  // Generating again adds to the maps; a name seen before gets the new server
  // and application in its old place. Throws std::invalid_argument for an
  // empty plugin name (the servers made before it stay).
  const GeneratedMcpServers& generate_mcp_servers(const std::vector<std::string>& plugin_names,
                                                  const std::string& mcp_name = "vesk");

  [[nodiscard]] const GeneratedMcpServers& generated() const noexcept { return generated_; }
  [[nodiscard]] const std::shared_ptr<protocol::Server>& oauth_mcp() const noexcept { return oauth_mcp_; }
  [[nodiscard]] const std::shared_ptr<protocol::AuthProvider>& auth_provider() const noexcept {
    return auth_provider_;
  }
  [[nodiscard]] const McpSettings& settings() const noexcept { return settings_; }

 private:
  [[nodiscard]] protocol::HttpAppOptions app_options(std::string endpoint_path) const;

  McpSettings settings_;
  std::shared_ptr<protocol::AuthProvider> auth_provider_;
  GeneratedMcpServers generated_;
  std::shared_ptr<protocol::Server> oauth_mcp_;
};

}  // namespace vesk::handler::mcp
