#include "web/server_settings.hpp"

#include "host/config_service.hpp"
#include "host/retired_settings.hpp"
#include "web/trusted_proxies.hpp"

#include <stdexcept>
#include <string>

namespace vesk::web {
namespace {

long positive(const host::ConfigService& config, const std::string& key, long fallback) {
  const long value = config.get_int(key, fallback);
  if (value <= 0) {
    throw std::invalid_argument("setting " + key + " must be a positive integer, got \"" + std::to_string(value) + "\"");
  }
  return value;
}

std::size_t count(const host::ConfigService& config, const std::string& key, std::size_t fallback) {
  return static_cast<std::size_t>(positive(config, key, static_cast<long>(fallback)));
}

}  // namespace

ServerSettings ServerSettings::from_config(const host::ConfigService& config) {
  const ServerSettings defaults;
  ServerSettings s;
  // 0 (unset): one socket share per four cores, at least one (http_listener.cpp).
  const std::string shares_setting = host::setting_name_in_use(config, "VESK_HTTP_SOCKET_SHARES");
  const long shares = config.get_int(shares_setting, 0);
  if (shares < 0) {
    throw std::invalid_argument("setting " + shares_setting + " must be 0 or a positive integer, got \"" +
                                std::to_string(shares) + "\"");
  }
  s.socket_shares = static_cast<std::size_t>(shares);
  s.queue_limit = count(config, "VESK_HTTP_QUEUE_LIMIT", defaults.queue_limit);
  s.max_body_bytes = count(config, "VESK_MAX_BODY_BYTES", defaults.max_body_bytes);
  s.max_public_body_bytes = count(config, "VESK_MAX_PUBLIC_BODY_BYTES", defaults.max_public_body_bytes);
  s.body_memory_bytes =
      static_cast<std::size_t>(positive(config, "VESK_HTTP_BODY_MEMORY_KB", static_cast<long>(defaults.body_memory_bytes / 1024))) *
      1024;
  s.max_header_count = count(config, "VESK_HTTP_MAX_HEADER_COUNT", defaults.max_header_count);
  s.max_header_bytes = count(config, "VESK_HTTP_MAX_HEADER_BYTES", defaults.max_header_bytes);
  s.read_timeout_seconds = positive(config, "VESK_HTTP_READ_TIMEOUT_SECONDS", defaults.read_timeout_seconds);
  s.body_timeout_seconds = positive(config, "VESK_HTTP_BODY_TIMEOUT_SECONDS", defaults.body_timeout_seconds);
  s.write_timeout_seconds = positive(config, "VESK_HTTP_WRITE_TIMEOUT_SECONDS", defaults.write_timeout_seconds);
  s.keep_alive_seconds = positive(config, "VESK_HTTP_KEEP_ALIVE_SECONDS", defaults.keep_alive_seconds);
  s.shutdown_grace_seconds = positive(config, "VESK_SHUTDOWN_GRACE_SECONDS", defaults.shutdown_grace_seconds);
  s.keep_alive_max_requests =
      count(config, "VESK_HTTP_KEEP_ALIVE_MAX_REQUESTS", defaults.keep_alive_max_requests);
  s.max_connections_per_peer =
      count(config, "VESK_HTTP_MAX_CONNECTIONS_PER_PEER", defaults.max_connections_per_peer);
  const long connections = config.get_int("VESK_HTTP_MAX_CONNECTIONS", 0);
  if (connections < 0) {
    throw std::invalid_argument("setting VESK_HTTP_MAX_CONNECTIONS must be 0 or a positive integer, got \"" +
                                std::to_string(connections) + "\"");
  }
  s.max_connections = static_cast<std::size_t>(connections);
  s.trusted_proxies = config.get_string("VESK_TRUSTED_PROXIES");
  s.trusted_proxy_header = config.get_string("VESK_TRUSTED_PROXY_HEADER");
  // Read now, so a list that cannot be read stops the start naming the setting.
  (void)TrustedProxies(s.trusted_proxies, s.trusted_proxy_header);
  return s;
}

}  // namespace vesk::web
