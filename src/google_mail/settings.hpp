#pragma once
// The Gmail plugin's own settings, read once at start; the settings every
// Google plugin shares are google::GoogleSettings.

#include <cstddef>

namespace vesk::host {
class ConfigService;
}

namespace vesk::google_mail {

struct GmailSettings {
  // VESK_MAX_LABELS_PER_REQUEST (default 1000): labels one label statistics
  // run reads. Each is one Gmail call on a quota the mailbox shares, and
  // statistics of some labels would pass for the mailbox's, so a mailbox with
  // more is refused (StopReason::over_cap) naming the setting.
  std::size_t max_labels = 1000;

  // Throws VeskException naming the setting for a value below 1.
  [[nodiscard]] static GmailSettings from_config(const host::ConfigService& config);
};

}  // namespace vesk::google_mail
