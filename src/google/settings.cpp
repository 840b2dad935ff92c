#include "google/settings.hpp"

#include "handler/plugin.hpp"
#include "host/config_service.hpp"

namespace vesk::google {

GoogleSettings GoogleSettings::from_config(const host::ConfigService& config) {
  GoogleSettings settings;
  settings.client = credentials::GoogleClientSettings::from_config(config);
  settings.api_url = config.get_string(std::string(handler::VESK_API_URL));
  settings.service_account = credentials::ServiceAccountSetting::from_config(config);
  return settings;
}

}  // namespace vesk::google
