#pragma once
// Runs one task to its final outcome, the same way inline, in the local pool
// and on a worker: a RetryTask reruns the whole task until its retries are
// used up; any other error ends the run.

#include "host/queue/task.hpp"
#include "host/queue/task_handle.hpp"
#include "host/queue/task_registry.hpp"
#include "host/runtime/work_context.hpp"

#include <memory>
#include <string>

namespace vesk::host::queue {

// What every run needs from its process.
struct TaskEnvironment {
  std::shared_ptr<TaskRegistry> registry;
  std::shared_ptr<CacheService> cache;
  std::shared_ptr<const ConfigService> config;
};

// The time of a task, for the work done while it lives: VESK_TASK_TIMEOUT_SECONDS
// from now, as on a worker, whatever is left of the request that carries it,
// which still ends it by hanging up. Every run of a task has it, and so has
// work a worker would have done when the caller's process does it instead
// because no worker takes it, whether or not the caller waits.
class TaskTime {
 public:
  TaskTime();

 private:
  runtime::ContextScope scope_;
};

[[nodiscard]] TaskOutcome run_task(const TaskEnvironment& environment, const std::string& task_id,
                                   const TaskSignature& signature) noexcept;

// A fresh random task id (32 hex digits).
[[nodiscard]] std::string new_task_id();

// The JSON form of an outcome, as the broker stores it.
[[nodiscard]] json::Value outcome_to_json(const TaskOutcome& outcome);
// Reads that form back; a malformed record reads as a failure saying so.
[[nodiscard]] TaskOutcome outcome_from_json(const json::Value& value);

}  // namespace vesk::host::queue
