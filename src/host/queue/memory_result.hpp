#pragma once
// A result held in this process: inline runs and the local pool.

#include "host/runtime/fiber.hpp"
#include "host/queue/task_handle.hpp"
#include "host/runtime/mutex.hpp"

#include <mutex>

namespace vesk::host::queue {

class MemoryResult : public ResultSource {
 public:
  // The first outcome wins; later ones are ignored.
  void finish(TaskOutcome outcome);

  [[nodiscard]] std::optional<TaskOutcome> poll() override;
  [[nodiscard]] std::optional<TaskOutcome> wait_until(std::chrono::steady_clock::time_point deadline) override;

 private:
  host::runtime::ThreadMutex mutex_;
  runtime::Condition finished_;
  std::optional<TaskOutcome> outcome_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::host::queue
