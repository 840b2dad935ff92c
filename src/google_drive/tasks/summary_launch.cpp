#include "google_drive/tasks/summary_launch.hpp"

#include "common/callback.hpp"
#include "google/credentials/auth.hpp"
#include "google/tasks/task_launch.hpp"
#include "google_drive/tasks/callback_url_list.hpp"
#include "google_drive/tasks/constants.hpp"
#include "google_drive/tasks/file_types.hpp"
#include "google_drive/tasks/run_marker.hpp"
#include "google_drive/tasks/summary_tasks.hpp"
#include "host/cache/cache_service.hpp"
#include "host/queue/task_runner.hpp"
#include "host/runtime/detached_step.hpp"

#include <optional>

namespace vesk::google_drive::tasks {
namespace {

json::Value processing() { return json::Object{{"is_processing", true}}; }

}  // namespace

SummaryLauncher::SummaryLauncher(host::queue::TaskQueue& queue, host::CacheService& cache,
                                 std::shared_ptr<const SummaryServices> services,
                                 std::chrono::milliseconds result_deadline)
    : queue_(queue), cache_(cache), services_(std::move(services)), result_deadline_(result_deadline) {}

json::Value SummaryLauncher::start(const std::string& task, json::Array args, json::Object kwargs,
                                   const google::credentials::GoogleCredentials& credentials, const std::string& email,
                                   const std::string& run_id, bool wait,
                                   const std::function<void()>& on_not_started) const {
  auto result = google::tasks::launch_with_credentials(
      {.queue = queue_, .cache = cache_, .encryption = services_->encryption, .executor = &services_->executor},
      credentials,
      {.task = task,
       .args = std::move(args),
       .kwargs = std::move(kwargs),
       .auth_key = get_auth_cache_key(email, run_id),
       .auth_ttl = GOOGLE_AUTH_CACHE_TTL,
       .wait = wait},
      on_not_started);
  return result ? std::move(*result) : processing();
}

json::Value SummaryLauncher::summarize_all_files(const google::credentials::GoogleCredentials& credentials,
                                                 const std::string& email, bool waiting,
                                                 const std::vector<std::string>& callback_urls) const {
  if (auto summary = google::tasks::stored_result(cache_, get_summarize_all_files_cache_key(email))) {
    if (!callback_urls.empty()) services_->webhooks->post_callbacks(url_list(callback_urls), *summary);
    return std::move(*summary);
  }
  const std::string run_id = host::queue::new_task_id();
  return start(std::string(SUMMARIZE_ALL_FILES_TASK), json::Array{json::Value(email)},
               json::Object{{"run_id", run_id}, {"callback_urls", url_list(callback_urls)}}, credentials, email,
               run_id, waiting, [] {});
}

json::Value SummaryLauncher::summarize_folder(const google::credentials::GoogleCredentials& credentials,
                                              const std::string& email, const std::string& folder_id, bool waiting,
                                              const std::vector<std::string>& callback_urls) const {
  const std::string key = get_summarize_files_cache_key(email, folder_id);
  const auto folder_result = [&]() -> std::optional<json::Value> {
    auto stored = google::tasks::stored_result(cache_, key);
    if (!stored) return std::nullopt;
    return json::Value(json::Object{{"folder_id", folder_id}, {"summary", std::move(*stored)}});
  };
  const auto answer_stored = [&](json::Value result) {
    if (!callback_urls.empty()) services_->webhooks->post_callbacks(url_list(callback_urls), result);
    return result;
  };
  if (auto result = folder_result()) return answer_stored(std::move(*result));

  const bool wait = waiting && callback_urls.empty();
  const auto deadline = std::chrono::steady_clock::now() + result_deadline_;
  RunMarker marker(cache_, get_folder_run_marker_key(email, folder_id), kFolderRunMarkerLifetime);
  for (;;) {
    const std::string run_id = host::queue::new_task_id();
    if (marker.claim_or_join(run_id, callback_urls) == RunMarker::Claim::kClaimed) {
      // A run may have ended between the look-up and the claim. The mark
      // holds our URLs and those of anyone who joined it meanwhile.
      if (auto result = folder_result()) {
        const auto everyone = marker.finish(run_id).value_or(callback_urls);
        if (!everyone.empty()) services_->webhooks->post_callbacks(url_list(everyone), *result);
        return std::move(*result);
      }
      return start(std::string(SUMMARIZE_FOLDER_FILES_TASK),
                   json::Array{json::Value(folder_id), json::Value(email), url_list(callback_urls)},
                   json::Object{{"run_id", run_id}}, credentials, email, run_id, wait,
                   [&] {
                     // The mark lapses with its lifetime where this fails.
                     host::runtime::try_detached("ending a folder summary's running mark",
                                                 [&] { (void)marker.finish(run_id); });
                   });
    }
    if (!wait) return processing();
    google::tasks::wait_while_running([&] { return marker.running(); }, deadline,
                                      "The summary of folder " + folder_id +
                                          " that another request started gave no result in time");
    if (auto result = folder_result()) return std::move(*result);
    // The joined run failed; a run of our own answers with its error.
  }
}

}  // namespace vesk::google_drive::tasks
