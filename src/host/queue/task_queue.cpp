#include "host/queue/task_queue.hpp"

#include "host/queue/memory_result.hpp"
#include "host/queue/task_runner.hpp"

#include <stdexcept>

namespace vesk::host::queue {

TaskQueue::TaskQueue(std::shared_ptr<const TaskEnvironment> environment, std::chrono::milliseconds result_timeout)
    : environment_(std::move(environment)), result_timeout_(result_timeout) {}

TaskRegistry& TaskQueue::registry() const noexcept { return *environment_->registry; }

std::shared_ptr<TaskRegistry> TaskQueue::shared_registry() const noexcept { return environment_->registry; }

void TaskQueue::require_task(const std::string& name) const {
  if (!environment_->registry->contains(name)) throw std::invalid_argument("Unknown task: " + name);
}

TaskHandle TaskQueue::apply_inline(const std::string& name, json::Array args, json::Object kwargs) {
  require_task(name);
  auto id = new_task_id();
  auto result = std::make_shared<MemoryResult>();
  result->finish(run_task(*environment_, id, TaskSignature{name, std::move(args), std::move(kwargs)}));
  return TaskHandle(std::move(id), std::move(result), result_timeout_);
}

}  // namespace vesk::host::queue
