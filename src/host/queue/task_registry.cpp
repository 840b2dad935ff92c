#include "host/queue/task_registry.hpp"

#include <mutex>
#include <stdexcept>

namespace vesk::host::queue {

void TaskRegistry::add(std::string name, TaskFunction function, TaskOptions options) {
  if (name.empty()) throw std::invalid_argument("A task needs a name");
  if (!function) throw std::invalid_argument("Task " + name + " has no function");
  if (options.max_retries < 0) throw std::invalid_argument("Task " + name + " has negative max_retries");
  auto task = std::make_shared<const RegisteredTask>(RegisteredTask{name, std::move(function), options});
  std::unique_lock lock(mutex_);
  if (!tasks_.emplace(name, std::move(task)).second) {
    throw std::invalid_argument("Task " + name + " is already registered");
  }
}

std::shared_ptr<const RegisteredTask> TaskRegistry::find(const std::string& name) const {
  std::shared_lock lock(mutex_);
  auto it = tasks_.find(name);
  return it == tasks_.end() ? nullptr : it->second;
}

}  // namespace vesk::host::queue
