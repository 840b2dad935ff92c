#include "google/tasks/task_launch.hpp"

#include "common/cache.hpp"
#include "google/credentials/task_handoff.hpp"
#include "host/cache/cache_service.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fiber.hpp"
#include "host/queue/local_task_queue.hpp"
#include "host/queue/task_errors.hpp"
#include "host/queue/task_queue.hpp"
#include "host/queue/worker_availability.hpp"

#include <exception>
#include <thread>

namespace vesk::google::tasks {
namespace {

// How often a caller waiting for another request's run looks again.
constexpr std::chrono::milliseconds kPollInterval{500};

// A caller on the executor that waits for an in-process task would only hand
// the work to another job and suspend until it ends: running the task in the
// caller's fiber gives the same result with one job instead of two, and takes
// no place in the in-process queue meanwhile.
bool run_in_caller(const LaunchServices& services, bool wait) {
  if (!wait || services.executor == nullptr || !services.executor->in_carrier_thread()) return false;
  return dynamic_cast<const host::queue::LocalTaskQueue*>(&services.queue) != nullptr;
}

void forget_credentials(host::CacheService& cache, const std::string& key) {
  // Gone with the requester or not, the credential must not stay behind (it
  // expires with its lifetime where this fails; the launch's error is the answer).
  host::runtime::try_detached("deleting a task's handed-over credential", [&] { (void)cache.remove(key); });
}

}  // namespace

std::optional<json::Value> launch_with_credentials(const LaunchServices& services,
                                                   const credentials::GoogleCredentials& credentials, TaskLaunch launch,
                                                   const std::function<void()>& on_not_started) {
  try {
    credentials::hand_credentials_to_task(services.cache, services.encryption, launch.auth_key, credentials,
                                   launch.auth_ttl);
  } catch (...) {
    on_not_started();
    throw;
  }
  if (run_in_caller(services, launch.wait) || !host::queue::is_worker_available(services.queue)) {
    // The run in this thread redeems the credential and ends its own mark.
    return services.queue.apply_inline(launch.task, std::move(launch.args), std::move(launch.kwargs)).get();
  }
  std::optional<host::queue::TaskHandle> handle;
  try {
    handle = services.queue.delay(launch.task, std::move(launch.args), std::move(launch.kwargs));
  } catch (...) {
    forget_credentials(services.cache, launch.auth_key);
    on_not_started();
    throw;
  }
  if (!launch.wait) return std::nullopt;
  return handle->get();
}

std::optional<json::Value> stored_result(host::CacheService& cache, const std::string& key) {
  const auto stored = cache.get(key);
  if (!stored || stored->empty()) return std::nullopt;
  return common::deserialize_cache_data(*stored);
}

void wait_while_running(const std::function<bool()>& running, std::chrono::steady_clock::time_point deadline,
                        const std::string& timeout_message) {
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) throw host::queue::TaskTimeout(timeout_message);
    host::runtime::sleep_for(kPollInterval);
  }
}

}  // namespace vesk::google::tasks
