#include "web/server_settings.hpp"

#include "host/config_service.hpp"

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

}  // namespace

ServerSettings ServerSettings::from_config(const host::ConfigService& config) {
  ServerSettings defaults;
  ServerSettings s;
  s.threads = static_cast<std::size_t>(positive(config, "VESK_HTTP_THREADS", static_cast<long>(defaults.threads)));
  s.max_body_bytes =
      static_cast<std::size_t>(positive(config, "VESK_MAX_BODY_BYTES", static_cast<long>(defaults.max_body_bytes)));
  s.max_header_count = static_cast<std::size_t>(
      positive(config, "VESK_HTTP_MAX_HEADER_COUNT", static_cast<long>(defaults.max_header_count)));
  s.max_header_bytes = static_cast<std::size_t>(
      positive(config, "VESK_HTTP_MAX_HEADER_BYTES", static_cast<long>(defaults.max_header_bytes)));
  s.read_timeout_seconds = positive(config, "VESK_HTTP_READ_TIMEOUT_SECONDS", defaults.read_timeout_seconds);
  s.write_timeout_seconds = positive(config, "VESK_HTTP_WRITE_TIMEOUT_SECONDS", defaults.write_timeout_seconds);
  s.keep_alive_seconds = positive(config, "VESK_HTTP_KEEP_ALIVE_SECONDS", defaults.keep_alive_seconds);
  s.keep_alive_max_requests = static_cast<std::size_t>(
      positive(config, "VESK_HTTP_KEEP_ALIVE_MAX_REQUESTS", static_cast<long>(defaults.keep_alive_max_requests)));
  return s;
}

}  // namespace vesk::web
