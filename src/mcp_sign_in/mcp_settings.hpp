#pragma once
// The settings of the MCP exposure and sign-in, and the per-plugin maps of MCP
// servers and applications: what the sign-in side and the MCP handler both
// read, kept here so the handler depends on the sign-in and not the reverse.

#include "mcp_protocol/http_app.hpp"
#include "mcp_protocol/server.hpp"
#include "web/app.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk::host {
class ConfigService;
}  // namespace vesk::host

namespace vesk::mcp_sign_in {

// Settings of the MCP exposure, read once.
struct McpSettings {
  // GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET: Google sign-in for MCP is on
  // only when both are non-empty.
  std::string google_client_id;
  std::string google_client_secret;
  // host::VESK_API_URL: the public base URL. Browser pages of this origin (and of
  // loopback origins) may call the MCP endpoints; other Origin headers are
  // refused. Unset or empty: kDefaultPublicBaseUrl.
  std::string public_base_url;
  // VESK_MCP_MAX_BATCH_LENGTH: most messages in one JSON-RPC batch (at least 1).
  std::size_t max_batch_length = mcp_protocol::HttpAppOptions::kDefaultMaxBatchLength;
  // VESK_MCP_MAX_BATCH_ANSWER_BYTES: most bytes the answers of one batch may hold
  // before the rest of it is refused (at least 1).
  std::size_t max_batch_answer_bytes = mcp_protocol::HttpAppOptions::kDefaultMaxBatchAnswerBytes;
  // VESK_MCP_REQUEST_TIMEOUT_SECONDS: how long one MCP request may keep working
  // (at least 1).
  std::chrono::milliseconds request_deadline = mcp_protocol::HttpAppOptions::kDefaultRequestDeadline;

  // VESK_OAUTH_CLIENT_TTL_SECONDS: how long a client registered with the
  // sign-in is kept after its registration or last token grant.
  std::chrono::seconds oauth_client_ttl = std::chrono::hours(24 * 30);
  // VESK_OAUTH_REGISTRATIONS_PER_MINUTE: client registrations one address may
  // make per minute; 0: no limit.
  long oauth_registrations_per_minute = 10;
  // VESK_OAUTH_MAX_UNUSED_REGISTRATIONS: registered clients kept that no
  // token was granted to yet; each newer registration makes the oldest of
  // them go, so a flood of registrations never pushes issued tokens or
  // clients in use out of the cache.
  long oauth_max_unused_registrations = 2000;
  // VESK_OAUTH_AUTHORIZATIONS_PER_MINUTE and
  // VESK_OAUTH_ALL_AUTHORIZATIONS_PER_MINUTE: sign-ins (/authorize) one
  // address, and all together, may start per minute; 0: no limit. Each is
  // kept until it ends or expires, so these bound what strangers make the
  // cache hold.
  long oauth_authorizations_per_minute = 30;
  long oauth_all_authorizations_per_minute = 600;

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

using McpServers = NamedMap<std::shared_ptr<mcp_protocol::Server>>;
using McpApps = NamedMap<std::shared_ptr<web::App>>;

}  // namespace vesk::mcp_sign_in
