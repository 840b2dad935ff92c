#pragma once
// Whether queued GitHub work will be picked up by a task worker, asked of the
// workers at most once every few seconds: a ping waits up to 3 s when no worker
// runs, and every search request would pay that wait otherwise.

#include "host/runtime/fiber.hpp"
#include "host/runtime/mutex.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vesk::host::queue {
class TaskQueue;
}

namespace vesk::github {

class WorkerAvailability {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A null queue, and the in-process queue (whose pool is the one inline
  // searches fan out on), count as no worker without a ping.
  explicit WorkerAvailability(std::shared_ptr<host::queue::TaskQueue> queue,
                              std::chrono::milliseconds remember = std::chrono::seconds(5),
                              Clock clock = std::chrono::steady_clock::now);

  // The last answer while it is younger than `remember`, else a new ping
  // (see host::queue::is_worker_available: never throws).
  [[nodiscard]] bool available();

  [[nodiscard]] host::queue::TaskQueue* queue() const noexcept { return queue_.get(); }

 private:
  std::shared_ptr<host::queue::TaskQueue> queue_;
  bool pingable_;
  std::chrono::milliseconds remember_;
  Clock clock_;
  host::runtime::ThreadMutex mutex_;
  // The ping waits (up to seconds) as a fiber: no mutex is held across it,
  // as the fiber may resume on another carrier and a blocked carrier could
  // be the one it needs. Others wait for its answer here instead.
  host::runtime::Condition answered_;
  bool pinging_ VESK_GUARDED_BY(mutex_) = false;
  std::optional<std::chrono::steady_clock::time_point> asked_at_ VESK_GUARDED_BY(mutex_);
  bool answer_ VESK_GUARDED_BY(mutex_) = false;
};

}  // namespace vesk::github
