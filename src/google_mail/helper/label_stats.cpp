#include "google_mail/helper/label_stats.hpp"

#include "common/cache.hpp"
#include "google/auth/task_handoff.hpp"
#include "google/services/user_info.hpp"
#include "google_mail/constants.hpp"
#include "google_mail/tasks/label_stats_task.hpp"
#include "host/cache/cache_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/queue/executor.hpp"
#include "host/queue/local_task_queue.hpp"
#include "host/queue/task_errors.hpp"
#include "host/queue/task_queue.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

namespace vesk::google_mail::helper {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{500};

std::string user_email(const google::services::GoogleUserInfoService& user_info) {
  const json::Value info = user_info.get_user_info();
  const auto* object = info.if_object();
  const auto* email = object != nullptr ? object->if_contains("email") : nullptr;
  if (email == nullptr || !email->is_string() || email->as_string().empty()) {
    throw host::VeskException("Google's user info names no e-mail address for this account", 502);
  }
  return std::string(email->as_string());
}

std::optional<json::Value> cached_result(host::CacheService& cache, const std::string& email) {
  const auto cached = cache.get(tasks::get_label_stats_cache_key(email));
  if (!cached || cached->empty()) return std::nullopt;
  return common::deserialize_cache_data(*cached);
}

bool worker_available(host::queue::TaskQueue& queue) {
  try {
    return queue.ping(std::chrono::seconds(3));
  } catch (const std::exception& error) {
    host::logger("google_mail")->error("Failed to check worker availability: {}", error.what());
    return false;
  }
}

}  // namespace

std::optional<json::Value> handle_label_stats_request(const google::auth::GoogleCredentials& credentials,
                                                      const google::services::GoogleUserInfoService& user_info,
                                                      const tasks::LabelStatsServices& services,
                                                      std::optional<bool> waiting) {
  const bool wait = waiting.value_or(false);
  const std::string email = user_email(user_info);
  auto& cache = *services.cache;
  const std::string running_key = tasks::get_label_stats_running_key(email);
  const auto deadline = Clock::now() + services.wait_limit;

  for (;;) {
    if (auto result = cached_result(cache, email)) return result;
    // Whoever sets the mark starts the computation; it lives no longer than
    // the credential it needs, and the run clears it when it ends.
    if (cache.compare_and_set(running_key, std::nullopt, "1", kLabelStatsTtl)) break;
    if (!wait) return std::nullopt;
    if (Clock::now() >= deadline) {
      throw host::queue::TaskTimeout("The label statistics were not ready in time");
    }
    std::this_thread::sleep_for(kPollInterval);
  }

  try {
    google::auth::hand_credentials_to_task(cache, *services.encryption, tasks::get_label_stats_auth_key(email),
                                           credentials, kLabelStatsTtl);
    const json::Array args{json::Value(email)};
    // A waiting request on a thread of the in-process pool runs the task
    // itself: queueing it to the same pool and blocking for it could leave no
    // thread to run it when many callers wait at once.
    const bool local = dynamic_cast<const host::queue::LocalTaskQueue*>(services.queue.get()) != nullptr;
    const bool on_pool = services.executor && services.executor->in_worker_thread();
    if (!(wait && local && on_pool) && worker_available(*services.queue)) {
      const auto handle = services.queue->delay(std::string(kLabelStatsTaskName), args);
      if (!wait) return std::nullopt;
      return handle.get();
    }
    return services.queue->apply_inline(std::string(kLabelStatsTaskName), args).get();
  } catch (const host::queue::TaskFailed&) {
    throw;  // the run has cleared its mark already
  } catch (const host::queue::TaskTimeout&) {
    throw;  // still running: its mark stays until it ends
  } catch (...) {
    // Nothing was started: let the next request try.
    (void)cache.remove(running_key);
    throw;
  }
}

}  // namespace vesk::google_mail::helper
