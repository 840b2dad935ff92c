#include "host/queue/task_handle.hpp"

#include "host/queue/task_errors.hpp"

namespace vesk::host::queue {

bool TaskHandle::ready() const { return source_->poll().has_value(); }

bool TaskHandle::successful() const {
  auto outcome = source_->poll();
  return outcome && outcome->succeeded;
}

bool TaskHandle::failed() const {
  auto outcome = source_->poll();
  return outcome && !outcome->succeeded;
}

std::optional<std::string> TaskHandle::error() const {
  auto outcome = source_->poll();
  if (!outcome || outcome->succeeded) return std::nullopt;
  return outcome->error;
}

bool TaskHandle::wait(std::chrono::steady_clock::time_point deadline) const {
  return source_->wait_until(deadline).has_value();
}

json::Value TaskHandle::get(std::chrono::milliseconds timeout) const {
  auto outcome = source_->wait_until(std::chrono::steady_clock::now() + timeout);
  if (!outcome) {
    const long long ms = timeout.count();
    const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    throw TaskTimeout("Task " + id_ + " gave no result within " + span);
  }
  if (!outcome->succeeded) throw TaskFailed(outcome->error, outcome->status_code);
  return outcome->result;
}

}  // namespace vesk::host::queue
