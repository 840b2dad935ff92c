#include "google/settings.hpp"

#include "host/api_url.hpp"
#include "host/config_service.hpp"

namespace vesk::google {

GoogleSettings GoogleSettings::from_config(const host::ConfigService& config) {
  GoogleSettings settings;
  settings.client = credentials::GoogleClientSettings::from_config(config);
  settings.api_url = config.get_string(std::string(host::VESK_API_URL));
  settings.service_account = credentials::ServiceAccountSetting::from_config(config);
  if (!config.get_string("VESK_DRIVE_DOWNLOAD_LINK_TIMEOUT_SECONDS").empty()) {
    settings.drive_link_timeout =
        std::chrono::seconds(host::positive_setting(config, "VESK_DRIVE_DOWNLOAD_LINK_TIMEOUT_SECONDS", 1));
  }
  return settings;
}

}  // namespace vesk::google
