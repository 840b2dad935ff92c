#pragma once
// Whether queued work will be picked up: callers queue a task when a worker
// answers and run the work inline otherwise.

namespace vesk::host::queue {

class TaskQueue;

// Pings the workers (3 s deadline). Logs "Worker available: True" or
// "Worker available: []" on the "background_task.utils" logger; a failing
// ping is logged as "Failed to check worker availability" and answers false.
[[nodiscard]] bool is_worker_available(TaskQueue& queue);

}  // namespace vesk::host::queue
