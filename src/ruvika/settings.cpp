#include "ruvika/settings.hpp"

#include "host/config_service.hpp"

namespace vesk::ruvika {

RuvikaSettings RuvikaSettings::from_config(const host::ConfigService& config) {
  RuvikaSettings settings;
  settings.authorization_url = config.get_string("RUVIKA_AUTHORIZATION_URL", kDefaultAuthorizationUrl);
  settings.base_url = config.get_string("RUVIKA_BASE_URL", kDefaultBaseUrl);
  settings.api_version = config.get_string("RUVIKA_API_VERSION", "v1");
  settings.client_id = config.get_string("RUVIKA_CLIENT_ID");
  settings.client_secret = config.get_string("RUVIKA_CLIENT_SECRET");
  settings.api_url = config.get_string("VESK_API_URL");
  return settings;
}

}  // namespace vesk::ruvika
