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

// The time of a task, for the work done while it lives: an operation's own
// time (WorkContext::with_own_time), VESK_TASK_TIMEOUT_SECONDS from now as on
// a worker, never less than the request that carries it has left, which
// still ends it by hanging up. Every run of a task has it, and so has
// work a worker would have done when the caller's process does it instead
// because no worker takes it, whether or not the caller waits.
//
// `request_id`: the request that queued the task, for a run no request's
// context reaches (a worker's, whose entry named it): its log lines name that
// request. A task queued in the process runs in the queuing work's context
// instead (local_task_queue.cpp).
class TaskTime {
 public:
  explicit TaskTime(std::string request_id = {});

 private:
  runtime::ContextScope scope_;
};

// `request_id`: as for TaskTime.
[[nodiscard]] TaskOutcome run_task(const TaskEnvironment& environment, const std::string& task_id,
                                   const TaskSignature& signature, const std::string& request_id = {}) noexcept;

// A fresh random task id (32 hex digits).
[[nodiscard]] std::string new_task_id();

// The JSON form of an outcome, as the broker stores it.
[[nodiscard]] json::Value outcome_to_json(const TaskOutcome& outcome);
// Reads that form back; a malformed record reads as a failure saying so.
[[nodiscard]] TaskOutcome outcome_from_json(const json::Value& value);

}  // namespace vesk::host::queue
