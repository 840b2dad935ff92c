#pragma once
// Starting a Drive type summary for a request: a stored result is answered at
// once; otherwise the user's credential is handed over and the task runs on a
// worker when one answers the queue's ping, in this process when none does.
// Waiting for a queued run is bounded by the task queue's result deadline.

#include "json/json.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::host {
class CacheService;
}
namespace vesk::host::queue {
class TaskQueue;
}
namespace vesk::google::credentials {
class GoogleCredentials;
}

namespace vesk::google_drive::tasks {

struct SummaryServices;

class SummaryLauncher {
 public:
  // `result_deadline`: the queue's VESK_TASK_RESULT_TIMEOUT, also the bound
  // of waiting for a run another request started. Keeps references to
  // `queue` and `cache`.
  SummaryLauncher(host::queue::TaskQueue& queue, host::CacheService& cache,
                  std::shared_ptr<const SummaryServices> services, std::chrono::milliseconds result_deadline);

  // The whole-Drive summary of the account behind `credentials` (`email`).
  // The result is posted to `callback_urls` too: by this call when it was
  // stored already, by the run otherwise. Without a wait a queued run
  // answers {"is_processing": true}.
  [[nodiscard]] json::Value summarize_all_files(const google::credentials::GoogleCredentials& credentials,
                                                const std::string& email, bool waiting,
                                                const std::vector<std::string>& callback_urls) const;

  // {"folder_id", "summary"} of one folder tree. Waits only when asked and no
  // callback URLs were given. A request for a folder whose summary is under
  // way joins that run: its callback URLs receive the run's result, and a
  // waiting caller gets it too (or, when the run failed, starts another).
  [[nodiscard]] json::Value summarize_folder(const google::credentials::GoogleCredentials& credentials,
                                             const std::string& email, const std::string& folder_id, bool waiting,
                                             const std::vector<std::string>& callback_urls) const;

 private:
  // Hands the credential over and runs the task; {"is_processing": true}
  // for a queued run not waited for. `on_not_started` runs when the task
  // could not be started.
  json::Value start(const std::string& task, json::Array args, json::Object kwargs,
                    const google::credentials::GoogleCredentials& credentials, const std::string& email,
                    const std::string& run_id, bool wait, const std::function<void()>& on_not_started) const;

  host::queue::TaskQueue& queue_;
  host::CacheService& cache_;
  std::shared_ptr<const SummaryServices> services_;
  std::chrono::milliseconds result_deadline_;
};

}  // namespace vesk::google_drive::tasks
