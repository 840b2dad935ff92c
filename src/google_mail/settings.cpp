#include "google_mail/settings.hpp"

#include "host/config_service.hpp"

namespace vesk::google_mail {

GmailSettings GmailSettings::from_config(const host::ConfigService& config) {
  GmailSettings settings;
  settings.max_labels = static_cast<std::size_t>(
      host::positive_setting(config, "VESK_MAX_LABELS_PER_REQUEST", static_cast<long>(settings.max_labels)));
  return settings;
}

}  // namespace vesk::google_mail
