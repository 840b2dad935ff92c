#pragma once
// What a task is: a named function of JSON arguments run with the services of
// the process it runs in.

#include "json/json.hpp"

#include <functional>
#include <memory>
#include <string>

namespace vesk::host {
class CacheService;
class ConfigService;
}  // namespace vesk::host

namespace vesk::host::queue {

// The running task's view of its process: the cache and settings the host set
// up there, and which attempt this is.
class TaskContext {
 public:
  TaskContext(std::string task_name, std::string task_id, int retries, std::shared_ptr<CacheService> cache,
              const ConfigService& config)
      : task_name_(std::move(task_name)),
        task_id_(std::move(task_id)),
        retries_(retries),
        cache_(std::move(cache)),
        config_(config) {}

  [[nodiscard]] const std::string& task_name() const noexcept { return task_name_; }
  [[nodiscard]] const std::string& task_id() const noexcept { return task_id_; }
  // Retries already made before this run (0 on the first run).
  [[nodiscard]] int retries() const noexcept { return retries_; }
  // The process's cache; throws when the process has none.
  [[nodiscard]] CacheService& cache() const;
  [[nodiscard]] const ConfigService& config() const noexcept { return config_; }

 private:
  std::string task_name_;
  std::string task_id_;
  int retries_;
  std::shared_ptr<CacheService> cache_;
  const ConfigService& config_;
};

// Arguments and results are plain JSON; a date-time travels tagged (see
// datetime_arg.hpp). Throw RetryTask to be run again.
using TaskFunction = std::function<json::Value(TaskContext&, const json::Array& args, const json::Object& kwargs)>;

struct TaskOptions {
  // Reruns granted to a task that throws RetryTask.
  int max_retries = 3;
};

// A task bound to its arguments, not started.
struct TaskSignature {
  std::string name;
  json::Array args;
  json::Object kwargs;
};

}  // namespace vesk::host::queue
