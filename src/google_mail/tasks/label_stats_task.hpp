#pragma once
// The queued computation of a user's label statistics: every label's message
// and thread counts, visibilities and colours. The requesting server leaves
// the user's credential in the shared cache (encrypted, redeemed once) and
// queues the user's e-mail address; the run, in a worker or inline, lists the
// labels, reads their details concurrently on the process's bounded executor,
// and leaves the result in the cache for GMAIL_LABEL_STATS_CACHE_TTL.

#include "google/credentials/auth.hpp"
#include "google_mail/settings.hpp"
#include "json/json.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::host {
class CacheService;
}
namespace vesk::host::crypto {
class EncryptionManager;
}
namespace vesk::host::runtime {
class Executor;
}

namespace vesk::host::queue {
class TaskQueue;
}
namespace vesk::http {
class Client;
}

namespace vesk::google_mail::tasks {

// What a run needs of its process. The encryption manager outlives the plugin.
struct LabelStatsServices {
  std::shared_ptr<host::CacheService> cache;
  const host::crypto::EncryptionManager* encryption = nullptr;
  std::shared_ptr<host::queue::TaskQueue> queue;
  std::shared_ptr<http::Client> http;
  std::shared_ptr<host::runtime::Executor> executor;
  google::credentials::ClientSettingsPtr client;
  // How long a caller that waits may wait (the task queue's result timeout).
  std::chrono::milliseconds wait_limit{std::chrono::seconds(300)};
  // Labels one run reads at most (GmailSettings::max_labels).
  std::size_t max_labels = GmailSettings{}.max_labels;
};

[[nodiscard]] std::string get_label_stats_cache_key(std::string_view email);
[[nodiscard]] std::string get_label_stats_auth_key(std::string_view email);
// Set while a computation for the address is under way.
[[nodiscard]] std::string get_label_stats_running_key(std::string_view email);

// One label's entry of the statistics from its list entry's id and its details.
[[nodiscard]] json::Object label_stats_entry(const json::Value& list_id, const json::Value& details);

// One run for `email`: the statistics map ({"0": {...}, "1": ...}, in the
// order of Gmail's label list), also written to the cache. On any failure it
// logs "[Label Stats Task] Failed to compute label stats: ...", writes no
// result, and throws "Failed to compute label stats: ..." with the failure's
// status (500 when it has none). Either way the running mark is cleared.
[[nodiscard]] json::Value compute_label_stats(const LabelStatsServices& services, const std::string& email);

// Registers the task on `services.queue` (no retries). Once per process.
void register_label_stats_task(const LabelStatsServices& services);

}  // namespace vesk::google_mail::tasks
