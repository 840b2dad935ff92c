#pragma once
// The two queued Drive type-summary tasks. Servers and workers build the same
// plugins, so both declare them and a task name means the same function on
// either side. A run gets the user's credential through the cache (encrypted,
// redeemed once) and counts through Drive; a counting error fails the run,
// and the callers who gave callback URLs are told of the error, never sent
// an empty summary.
//
//   summarize_all_files_by_type_task(email; run_id, callback_urls)
//   summarize_folder_files_by_type_task(folder_id, email, callback_urls; run_id)

#include "google/settings.hpp"
#include "google_drive/tasks/constants.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::host::crypto {
class EncryptionManager;
}
namespace vesk::host::runtime {
class Executor;
}

namespace vesk::host::queue {
class TaskRegistry;
}
namespace vesk::http {
class Client;
}
namespace vesk::common::callback {
class WebhookSender;
}

namespace vesk::google_drive::tasks {

// What the tasks run with, besides the cache and settings of their process.
// References are to host services that outlive the task queue.
struct SummaryServices {
  const host::crypto::EncryptionManager& encryption;
  std::shared_ptr<http::Client> http;
  // The OAuth client (and service account) a handed-over credential is
  // rebuilt with: the credential's JSON carries neither secret.
  google::GoogleSettings settings;
  host::runtime::Executor& executor;
  std::shared_ptr<const common::callback::WebhookSender> webhooks;
};

// The credential entry of one run: GOOGLE_AUTH_CACHE_KEY_FORMAT with the
// e-mail address, then ":" and the run id.
[[nodiscard]] std::string get_auth_cache_key(std::string_view email, std::string_view run_id);

// The in-progress mark of a folder summary (RunMarker), and its lifetime: as
// long as the run's credential waits for it, since a run that has not started
// by then cannot start at all.
[[nodiscard]] std::string get_folder_run_marker_key(std::string_view email, std::string_view folder_id);
inline constexpr std::chrono::seconds kFolderRunMarkerLifetime = GOOGLE_AUTH_CACHE_TTL;

// Declares both tasks. Throws std::invalid_argument when a name is taken.
void register_summary_tasks(host::queue::TaskRegistry& registry, std::shared_ptr<const SummaryServices> services);

}  // namespace vesk::google_drive::tasks
