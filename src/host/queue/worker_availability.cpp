#include "host/queue/worker_availability.hpp"

#include "host/logging.hpp"
#include "host/queue/task_queue.hpp"

#include <chrono>
#include <exception>

namespace vesk::host::queue {

bool is_worker_available(TaskQueue& queue) {
  const auto log = host::logger("background_task.utils");
  try {
    const bool available = queue.ping(std::chrono::seconds(3));
    log->info("Worker available: {}", available ? "True" : "[]");
    return available;
  } catch (const std::exception& error) {
    log->error("Failed to check worker availability: {}", error.what());
    return false;
  }
}

}  // namespace vesk::host::queue
