#pragma once
// The body of `vesk-connectors worker`: consumers that take tasks from the
// broker and run them, plus a heartbeat that answers pings and renews the
// claim on tasks in progress.

#include "host/queue/queue_settings.hpp"
#include "host/queue/task_registry.hpp"

#include <memory>
#include <string>

namespace vesk::host {
class CacheService;
class ConfigService;
}  // namespace vesk::host

namespace vesk::host::queue {

class Worker {
 public:
  // Throws VeskException when `settings` names no broker.
  Worker(QueueSettings settings, std::shared_ptr<TaskRegistry> registry, std::shared_ptr<CacheService> cache,
         const ConfigService& config);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `settings.concurrency` consumers until request_stop. Throws
  // BrokerError when the broker cannot be reached at start; later broker
  // failures are logged and retried.
  void run();
  // Asks run to return once the tasks in progress are finished and
  // acknowledged. Safe to call from a signal handler.
  void request_stop() noexcept;

  [[nodiscard]] const std::string& id() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::host::queue
