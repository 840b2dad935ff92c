#include "google_drive/tasks/summary_launch.hpp"

#include "background_task/utils.hpp"
#include "common/cache.hpp"
#include "common/callback.hpp"
#include "google/auth/auth.hpp"
#include "google/auth/task_handoff.hpp"
#include "google_drive/tasks/constants.hpp"
#include "google_drive/tasks/file_types.hpp"
#include "google_drive/tasks/run_marker.hpp"
#include "google_drive/tasks/summary_tasks.hpp"
#include "host/cache/cache_service.hpp"
#include "host/queue/task_errors.hpp"
#include "host/queue/task_queue.hpp"
#include "host/queue/task_runner.hpp"

#include <optional>
#include <thread>

namespace vesk::google_drive::tasks {
namespace {

// How often a caller waiting for another request's run looks for its result.
constexpr std::chrono::milliseconds kJoinPollInterval{500};

json::Value processing() { return json::Object{{"is_processing", true}}; }

json::Value url_list(const std::vector<std::string>& urls) {
  json::Array out;
  for (const auto& url : urls) out.emplace_back(url);
  return out;
}

}  // namespace

SummaryLauncher::SummaryLauncher(host::queue::TaskQueue& queue, host::CacheService& cache,
                                 std::shared_ptr<const SummaryServices> services,
                                 std::chrono::milliseconds result_deadline, bool local_queue)
    : queue_(queue),
      cache_(cache),
      services_(std::move(services)),
      result_deadline_(result_deadline),
      local_queue_(local_queue) {}

json::Value SummaryLauncher::start(const std::string& task, json::Array args, json::Object kwargs,
                                   const google::auth::GoogleCredentials& credentials, const std::string& email,
                                   const std::string& run_id, bool wait,
                                   const std::function<void()>& on_not_started) const {
  const std::string auth_key = get_auth_cache_key(email, run_id);
  try {
    google::auth::hand_credentials_to_task(cache_, services_->encryption, auth_key, credentials,
                                           GOOGLE_AUTH_CACHE_TTL);
  } catch (...) {
    on_not_started();
    throw;
  }
  // A caller who waits on the local queue would hold one executor thread
  // while the task needs another: enough such callers at once would hold
  // them all. Running the task in the caller's thread gives the same result.
  if ((wait && local_queue_) || !background_task::is_worker_available(queue_)) {
    // The run in this thread redeems the credential and ends its own mark.
    return queue_.apply_inline(task, std::move(args), std::move(kwargs)).get();
  }
  std::optional<host::queue::TaskHandle> handle;
  try {
    handle = queue_.delay(task, std::move(args), std::move(kwargs));
  } catch (...) {
    try {
      (void)cache_.remove(auth_key);
    } catch (const std::exception&) {
      // The entry expires with its lifetime; the queue's error is the answer.
    }
    on_not_started();
    throw;
  }
  if (!wait) return processing();
  return handle->get();
}

json::Value SummaryLauncher::summarize_all_files(const google::auth::GoogleCredentials& credentials,
                                                 const std::string& email, bool waiting,
                                                 const std::vector<std::string>& callback_urls) const {
  if (const auto stored = cache_.get(get_summarize_all_files_cache_key(email))) {
    json::Value summary = common::deserialize_cache_data(*stored);
    if (!callback_urls.empty()) services_->webhooks->process_callbacks(url_list(callback_urls), summary);
    return summary;
  }
  const std::string run_id = host::queue::new_task_id();
  return start(std::string(SUMMARIZE_ALL_FILES_TASK), json::Array{json::Value(email)},
               json::Object{{"run_id", run_id}, {"callback_urls", url_list(callback_urls)}}, credentials, email,
               run_id, waiting, [] {});
}

json::Value SummaryLauncher::summarize_folder(const google::auth::GoogleCredentials& credentials,
                                              const std::string& email, const std::string& folder_id, bool waiting,
                                              const std::vector<std::string>& callback_urls) const {
  const std::string key = get_summarize_files_cache_key(email, folder_id);
  const auto stored_result = [&]() -> std::optional<json::Value> {
    const auto stored = cache_.get(key);
    if (!stored) return std::nullopt;
    return json::Value(json::Object{{"folder_id", folder_id}, {"summary", common::deserialize_cache_data(*stored)}});
  };
  const auto answer_stored = [&](json::Value result) {
    if (!callback_urls.empty()) services_->webhooks->process_callbacks(url_list(callback_urls), result);
    return result;
  };
  if (auto result = stored_result()) return answer_stored(std::move(*result));

  const bool wait = waiting && callback_urls.empty();
  const auto deadline = std::chrono::steady_clock::now() + result_deadline_;
  RunMarker marker(cache_, get_folder_run_marker_key(email, folder_id), kFolderRunMarkerLifetime);
  for (;;) {
    const std::string run_id = host::queue::new_task_id();
    if (marker.claim_or_join(run_id, callback_urls) == RunMarker::Claim::kClaimed) {
      // A run may have ended between the look-up and the claim. The mark
      // holds our URLs and those of anyone who joined it meanwhile.
      if (auto result = stored_result()) {
        const auto everyone = marker.finish(run_id).value_or(callback_urls);
        if (!everyone.empty()) services_->webhooks->process_callbacks(url_list(everyone), *result);
        return std::move(*result);
      }
      return start(std::string(SUMMARIZE_FOLDER_FILES_TASK),
                   json::Array{json::Value(folder_id), json::Value(email), url_list(callback_urls)},
                   json::Object{{"run_id", run_id}}, credentials, email, run_id, wait,
                   [&] {
                     try {
                       (void)marker.finish(run_id);
                     } catch (const std::exception&) {
                       // The mark lapses with its lifetime.
                     }
                   });
    }
    if (!wait) return processing();
    while (marker.running()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw host::queue::TaskTimeout("The summary of folder " + folder_id +
                                       " that another request started gave no result in time");
      }
      std::this_thread::sleep_for(kJoinPollInterval);
    }
    if (auto result = stored_result()) return std::move(*result);
    // The joined run failed; a run of our own answers with its error.
  }
}

}  // namespace vesk::google_drive::tasks
