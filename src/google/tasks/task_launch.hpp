#pragma once
// Starting a background computation that works with a user's Google
// credential: the credential is left for the run in the shared cache, the
// task goes to a worker when one answers the queue's ping and runs in this
// process otherwise, and a caller may wait for its result. Each plugin keeps
// its own keys, lifetimes and in-progress marks; this is the launch itself.

#include "json/json.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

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
namespace vesk::google::credentials {
class GoogleCredentials;
}

namespace vesk::google::tasks {

// Where a launch happens. `executor` is the pool a local queue runs its
// tasks (and this process's requests) on; null when there is none.
struct LaunchServices {
  host::queue::TaskQueue& queue;
  host::CacheService& cache;
  const host::crypto::EncryptionManager& encryption;
  host::runtime::Executor* executor = nullptr;
};

// One run to start: the task and its arguments, and the cache entry (key,
// lifetime) the task redeems the credential from.
struct TaskLaunch {
  std::string task;
  json::Array args;
  json::Object kwargs;
  std::string auth_key;
  std::chrono::seconds auth_ttl{0};
  bool wait = false;
};

// Hands `credentials` over and starts the run. Answers the run's result, or
// nothing when the run was queued and the caller does not wait; a failed run
// throws TaskFailed, a wait past the queue's result timeout TaskTimeout.
// When the hand-over or the queueing fails nothing was started: the
// credential entry is removed, `on_not_started` runs (to clear the caller's
// in-progress mark) and the error is rethrown. Once started, the run itself
// ends the mark.
[[nodiscard]] std::optional<json::Value> launch_with_credentials(const LaunchServices& services,
                                                                 const credentials::GoogleCredentials& credentials,
                                                                 TaskLaunch launch,
                                                                 const std::function<void()>& on_not_started);

// The result a run stored under `key`; nothing when there is none.
[[nodiscard]] std::optional<json::Value> stored_result(host::CacheService& cache, const std::string& key);

// Waits, looking every half second, while `running()` holds: the wait for a
// run another request started. Throws TaskTimeout with `timeout_message` once
// `deadline` has passed.
void wait_while_running(const std::function<bool()>& running, std::chrono::steady_clock::time_point deadline,
                        const std::string& timeout_message);

}  // namespace vesk::google::tasks
