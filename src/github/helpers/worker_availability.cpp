#include "github/helpers/worker_availability.hpp"

#include "host/queue/local_task_queue.hpp"
#include "host/queue/worker_availability.hpp"

namespace vesk::github {

WorkerAvailability::WorkerAvailability(std::shared_ptr<host::queue::TaskQueue> queue,
                                       std::chrono::milliseconds remember, Clock clock)
    : queue_(std::move(queue)),
      pingable_(queue_ != nullptr && dynamic_cast<host::queue::LocalTaskQueue*>(queue_.get()) == nullptr),
      remember_(remember),
      clock_(std::move(clock)) {}

bool WorkerAvailability::available() {
  if (!pingable_) return false;
  // One ping at a time: concurrent requests wait for its answer instead of
  // each pinging the workers themselves.
  std::unique_lock lock(mutex_);
  while (pinging_) answered_.wait(lock);
  const auto now = clock_();
  if (asked_at_ && now - *asked_at_ < remember_) return answer_;
  pinging_ = true;
  lock.unlock();
  const bool answer = host::queue::is_worker_available(*queue_);  // never throws
  lock.lock();
  answer_ = answer;
  asked_at_ = clock_();
  pinging_ = false;
  answered_.notify_all();
  return answer_;
}

}  // namespace vesk::github
