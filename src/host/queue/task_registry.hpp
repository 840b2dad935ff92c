#pragma once
// Task names known to this process. Plugins add their tasks at start; server
// and workers build the same registry, so a name means the same function on
// both sides.

#include "host/queue/task.hpp"
#include "host/runtime/mutex.hpp"

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace vesk::host::queue {

struct RegisteredTask {
  std::string name;
  TaskFunction function;
  TaskOptions options;
};

class TaskRegistry {
 public:
  // Throws std::invalid_argument for an empty name, a name already taken or
  // an empty function: a clash must stop start-up, not shadow a task.
  void add(std::string name, TaskFunction function, TaskOptions options = {});
  // The task, or null when the name is unknown.
  [[nodiscard]] std::shared_ptr<const RegisteredTask> find(const std::string& name) const;
  [[nodiscard]] bool contains(const std::string& name) const { return find(name) != nullptr; }

 private:
  mutable host::runtime::SharedThreadMutex mutex_;
  std::map<std::string, std::shared_ptr<const RegisteredTask>, std::less<>> tasks_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::host::queue
