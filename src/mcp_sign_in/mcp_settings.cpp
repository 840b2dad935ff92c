#include "mcp_sign_in/mcp_settings.hpp"

#include "host/api_url.hpp"
#include "host/config_service.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace vesk::mcp_sign_in {

McpSettings McpSettings::from_config(const host::ConfigService& config) {
  McpSettings settings;
  settings.google_client_id = config.get_string("GOOGLE_CLIENT_ID");
  settings.google_client_secret = config.get_string("GOOGLE_CLIENT_SECRET");
  settings.public_base_url = config.get_string(std::string(host::VESK_API_URL));
  if (settings.public_base_url.empty()) settings.public_base_url = kDefaultPublicBaseUrl;
  const long batch = config.get_int("VESK_MCP_MAX_BATCH_LENGTH", static_cast<long>(settings.max_batch_length));
  if (batch < 1) throw std::invalid_argument("setting VESK_MCP_MAX_BATCH_LENGTH must be at least 1");
  settings.max_batch_length = static_cast<std::size_t>(batch);
  const long answer_bytes =
      config.get_int("VESK_MCP_MAX_BATCH_ANSWER_BYTES", static_cast<long>(settings.max_batch_answer_bytes));
  if (answer_bytes < 1) throw std::invalid_argument("setting VESK_MCP_MAX_BATCH_ANSWER_BYTES must be at least 1");
  settings.max_batch_answer_bytes = static_cast<std::size_t>(answer_bytes);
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
  settings.oauth_max_unused_registrations =
      config.get_int("VESK_OAUTH_MAX_UNUSED_REGISTRATIONS", settings.oauth_max_unused_registrations);
  if (settings.oauth_max_unused_registrations < 1) {
    throw std::invalid_argument("setting VESK_OAUTH_MAX_UNUSED_REGISTRATIONS must be at least 1");
  }
  for (auto [name, value] : {std::pair{"VESK_OAUTH_AUTHORIZATIONS_PER_MINUTE", &settings.oauth_authorizations_per_minute},
                             std::pair{"VESK_OAUTH_ALL_AUTHORIZATIONS_PER_MINUTE",
                                       &settings.oauth_all_authorizations_per_minute}}) {
    *value = config.get_int(name, *value);
    if (*value < 0) throw std::invalid_argument(std::string("setting ") + name + " must not be negative");
  }
  return settings;
}

}  // namespace vesk::mcp_sign_in
