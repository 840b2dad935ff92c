#pragma once
// Tasks on this process's shared executor; nothing leaves the process. A
// handle holds its own result, so a dropped handle frees it.

#include "host/queue/task_queue.hpp"

#include <memory>

namespace vesk::host::queue {

class LocalTaskQueue : public TaskQueue {
 public:
  LocalTaskQueue(std::shared_ptr<runtime::Executor> executor, std::shared_ptr<TaskRegistry> registry,
                 std::shared_ptr<CacheService> cache, const ConfigService& config,
                 std::chrono::milliseconds result_timeout = std::chrono::seconds(300));

  TaskHandle delay(const std::string& name, json::Array args = {}, json::Object kwargs = {}) override;
  TaskHandle chord(std::vector<TaskSignature> header, TaskSignature body) override;
  // The pool is part of this process, so it is always there.
  [[nodiscard]] bool ping(std::chrono::milliseconds timeout = std::chrono::seconds(3)) override;

  [[nodiscard]] const std::shared_ptr<runtime::Executor>& executor() const noexcept { return executor_; }

 private:
  std::shared_ptr<runtime::Executor> executor_;
};

}  // namespace vesk::host::queue
