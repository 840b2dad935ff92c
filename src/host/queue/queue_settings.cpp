#include "host/queue/queue_settings.hpp"

#include "host/config_service.hpp"
#include "host/errors.hpp"

namespace vesk::host::queue {

QueueSettings QueueSettings::from_config(const ConfigService& config) {
  QueueSettings settings;
  settings.broker_url = config.get_string("VESK_TASK_BROKER_URL");
  settings.concurrency = static_cast<int>(positive_setting(config, "VESK_WORKER_CONCURRENCY", 8));
  settings.result_timeout = std::chrono::seconds(positive_setting(config, "VESK_TASK_RESULT_TIMEOUT", 300));
  settings.visibility_timeout = std::chrono::seconds(positive_setting(config, "VESK_TASK_VISIBILITY_TIMEOUT", 300));
  if (!settings.broker_url.empty() && settings.broker_url.rfind("redis://", 0) != 0) {
    // The URL may hold a password: name the setting, not the value.
    throw VeskException("VESK_TASK_BROKER_URL must be a redis:// URL");
  }
  return settings;
}

}  // namespace vesk::host::queue
