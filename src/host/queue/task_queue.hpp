#pragma once
// Where long work runs. Two implementations chosen by settings: the local
// pool of this process (default) and Redis-backed workers
// (VESK_TASK_BROKER_URL), with the same behaviour seen from the caller.

#include "host/queue/task.hpp"
#include "host/queue/task_handle.hpp"
#include "host/queue/task_registry.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vesk::host {
class CacheService;
class ConfigService;
}  // namespace vesk::host

namespace vesk::host::runtime {
class Executor;
}

namespace vesk::host::queue {

struct TaskEnvironment;

class TaskQueue {
 public:
  virtual ~TaskQueue() = default;

  // The tasks this process knows; plugins add theirs at start.
  [[nodiscard]] TaskRegistry& registry() const noexcept;
  [[nodiscard]] std::shared_ptr<TaskRegistry> shared_registry() const noexcept;

  // Starts the task on a worker now; the handle comes back at once. Throws
  // std::invalid_argument for a name not in the registry.
  virtual TaskHandle delay(const std::string& name, json::Array args = {}, json::Object kwargs = {}) = 0;
  // Runs the task in the calling thread (retries included) and hands back
  // the finished handle; a failure is in the handle, not thrown.
  TaskHandle apply_inline(const std::string& name, json::Array args = {}, json::Object kwargs = {});
  // Starts every header task; once all have succeeded the body runs with the
  // list of their results, in header order, as its first argument, then its
  // own arguments. The handle is the body's; when a header fails (after its
  // retries) the body never runs and the handle fails with that error.
  virtual TaskHandle chord(std::vector<TaskSignature> header, TaskSignature body) = 0;
  // Whether any worker is there to run queued tasks, answered within
  // `timeout`. Throws BrokerError when the broker cannot be asked.
  [[nodiscard]] virtual bool ping(std::chrono::milliseconds timeout = std::chrono::seconds(3)) = 0;

 protected:
  TaskQueue(std::shared_ptr<const TaskEnvironment> environment, std::chrono::milliseconds result_timeout);

  // Throws std::invalid_argument when `name` is not registered.
  void require_task(const std::string& name) const;

  std::shared_ptr<const TaskEnvironment> environment_;
  std::chrono::milliseconds result_timeout_;
};

// The process's shared executor: VESK_EXECUTOR_THREADS carriers; the blocking lanes' threads
// (VESK_LANE_*_THREADS) are set with it.
[[nodiscard]] std::shared_ptr<runtime::Executor> make_executor(const ConfigService& config);

// The queue the settings ask for: RedisTaskQueue when VESK_TASK_BROKER_URL is
// set, else a LocalTaskQueue on `executor` (when null, a new one of
// VESK_WORKER_CONCURRENCY carriers). Bad settings fail here, naming the setting.
[[nodiscard]] std::shared_ptr<TaskQueue> make_task_queue(const ConfigService& config,
                                                         std::shared_ptr<CacheService> cache,
                                                         std::shared_ptr<runtime::Executor> executor = nullptr);

}  // namespace vesk::host::queue
