#pragma once
// The settings every Google plugin reads, once at start.

#include "google/credentials/service_account.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vesk::host {
class ConfigService;
}

namespace vesk::google {

struct GoogleSettings {
  // GOOGLE_CLIENT_ID, GOOGLE_CLIENT_SECRET (and GOOGLE_TOKEN_URI): the OAuth
  // client users link their accounts through.
  credentials::ClientSettingsPtr client;
  // VESK_API_URL: the server's public base address, in front of the OAuth
  // redirect URI.
  std::string api_url;
  // GOOGLE_SERVICE_ACCOUNT_CREDENTIAL / _SUBJECT, parsed once.
  std::shared_ptr<const credentials::ServiceAccountSetting> service_account;
  // VESK_DRIVE_DOWNLOAD_LINK_TIMEOUT_SECONDS: how long the fetch of a Drive
  // download link may take; none: the Drive plugin's own limit.
  std::optional<std::chrono::seconds> drive_link_timeout;

  [[nodiscard]] static GoogleSettings from_config(const host::ConfigService& config);
};

}  // namespace vesk::google
