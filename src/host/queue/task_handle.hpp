#pragma once
// The result handle of a started task or chord.

#include "json/json.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vesk::host::queue {

// How a run ended.
struct TaskOutcome {
  bool succeeded = false;
  json::Value result;  // the return value when succeeded
  std::string error;   // the error message when failed
  int status_code = 500;

  [[nodiscard]] static TaskOutcome success(json::Value result) { return {true, std::move(result), {}, 200}; }
  [[nodiscard]] static TaskOutcome failure(std::string error, int status_code = 500) {
    return {false, nullptr, std::move(error), status_code};
  }
};

// Where a handle learns its outcome: memory for local runs, the broker for
// queued ones.
class ResultSource {
 public:
  virtual ~ResultSource() = default;
  // The outcome when finished, without waiting.
  [[nodiscard]] virtual std::optional<TaskOutcome> poll() = 0;
  // Waits until finished or `deadline`; the outcome, or nothing at the deadline.
  [[nodiscard]] virtual std::optional<TaskOutcome> wait_until(std::chrono::steady_clock::time_point deadline) = 0;
};

class TaskHandle {
 public:
  TaskHandle(std::string id, std::shared_ptr<ResultSource> source, std::chrono::milliseconds result_timeout)
      : id_(std::move(id)), source_(std::move(source)), result_timeout_(result_timeout) {}

  [[nodiscard]] const std::string& id() const noexcept { return id_; }
  // Finished (either way), without waiting.
  [[nodiscard]] bool ready() const;
  [[nodiscard]] bool successful() const;
  [[nodiscard]] bool failed() const;
  // The failed run's error message; nothing while pending or after success.
  [[nodiscard]] std::optional<std::string> error() const;
  // Waits until finished or `deadline`; whether it finished.
  [[nodiscard]] bool wait(std::chrono::steady_clock::time_point deadline) const;
  // The return value, waiting up to the queue's result timeout
  // (VESK_TASK_RESULT_TIMEOUT) or `timeout`. Throws TaskFailed with the
  // task's error, TaskTimeout when the wait runs out.
  [[nodiscard]] json::Value get() const { return get(result_timeout_); }
  [[nodiscard]] json::Value get(std::chrono::milliseconds timeout) const;

 private:
  std::string id_;
  std::shared_ptr<ResultSource> source_;
  std::chrono::milliseconds result_timeout_;
};

}  // namespace vesk::host::queue
