#include "host/queue/memory_result.hpp"

namespace vesk::host::queue {

void MemoryResult::finish(TaskOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
  }
  finished_.notify_all();
}

std::optional<TaskOutcome> MemoryResult::poll() {
  std::lock_guard lock(mutex_);
  return outcome_;
}

std::optional<TaskOutcome> MemoryResult::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (!outcome_) {
    if (!finished_.wait_until(lock, deadline)) break;
  }
  return outcome_;
}

}  // namespace vesk::host::queue
