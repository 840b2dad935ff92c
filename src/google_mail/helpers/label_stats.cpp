#include "google_mail/helpers/label_stats.hpp"

#include "google/services/user_info.hpp"
#include "google/tasks/task_launch.hpp"
#include "google_mail/constants.hpp"
#include "google_mail/tasks/label_stats_task.hpp"
#include "host/cache/cache_service.hpp"
#include "host/queue/task_queue.hpp"
#include "host/runtime/detached_step.hpp"

#include <chrono>
#include <exception>
#include <string>

namespace vesk::google_mail::helpers {
std::optional<json::Value> handle_label_stats_request(const google::credentials::GoogleCredentials& credentials,
                                                      const google::services::GoogleUserInfoService& user_info,
                                                      const tasks::LabelStatsServices& services,
                                                      std::optional<bool> waiting) {
  const bool wait = waiting.value_or(false);
  const std::string email = user_info.get_user_email();
  auto& cache = *services.cache;
  const std::string running_key = tasks::get_label_stats_running_key(email);
  const auto deadline = std::chrono::steady_clock::now() + services.wait_limit;

  for (;;) {
    if (auto result = google::tasks::stored_result(cache, tasks::get_label_stats_cache_key(email))) return result;
    // Whoever sets the mark starts the computation; it lives no longer than
    // the credential it needs, and the run clears it when it ends.
    if (cache.compare_and_set(running_key, std::nullopt, "1", kLabelStatsTtl)) break;
    if (!wait) return std::nullopt;
    google::tasks::wait_while_running([&] { return cache.get(running_key).has_value(); }, deadline,
                                      "The label statistics were not ready in time");
  }

  return google::tasks::launch_with_credentials(
      {.queue = *services.queue, .cache = cache, .encryption = *services.encryption, .executor = services.executor.get()},
      credentials,
      {.task = std::string(kLabelStatsTaskName),
       .args = json::Array{json::Value(email)},
       .auth_key = tasks::get_label_stats_auth_key(email),
       .auth_ttl = kLabelStatsTtl,
       .wait = wait},
      [&] {
        // Nothing was started: let the next request try. (A mark that
        // stays lapses with its lifetime; the launch's error is the answer.)
        host::runtime::try_detached("clearing the label statistics' running mark",
                                    [&] { (void)cache.remove(running_key); });
      });
}

}  // namespace vesk::google_mail::helpers
