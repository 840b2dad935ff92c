#pragma once
// Tasks on a Redis stream, run by `vesk-connectors worker` processes. Each
// task is delivered at least once: an entry whose worker died is claimed by
// another after the visibility timeout. Results stay on the broker for a day.

#include "host/queue/queue_settings.hpp"
#include "host/queue/task_queue.hpp"

#include <memory>

namespace vesk::host::queue {

class RedisBroker;

class RedisTaskQueue : public TaskQueue {
 public:
  // Connects lazily: a broker that is down fails the first call, not start-up.
  RedisTaskQueue(QueueSettings settings, std::shared_ptr<TaskRegistry> registry, std::shared_ptr<CacheService> cache,
                 const ConfigService& config);
  ~RedisTaskQueue() override;

  TaskHandle delay(const std::string& name, json::Array args = {}, json::Object kwargs = {}) override;
  TaskHandle chord(std::vector<TaskSignature> header, TaskSignature body) override;
  // True when at least one worker's heartbeat is alive.
  [[nodiscard]] bool ping(std::chrono::milliseconds timeout = std::chrono::seconds(3)) override;

 private:
  std::shared_ptr<RedisBroker> broker_;
};

}  // namespace vesk::host::queue
