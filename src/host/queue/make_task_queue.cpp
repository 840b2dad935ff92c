#include "host/config_service.hpp"
#include "host/queue/executor.hpp"
#include "host/queue/local_task_queue.hpp"
#include "host/queue/queue_settings.hpp"
#include "host/queue/redis_task_queue.hpp"
#include "host/queue/task_queue.hpp"

#include <stdexcept>

namespace vesk::host::queue {

std::shared_ptr<Executor> make_executor(const ConfigService& config) {
  // Route functions run here too and mostly wait on outside services, so the
  // default is sized for waiting work, not for the number of cores.
  const long threads = config.get_int("VESK_EXECUTOR_THREADS", 256);
  if (threads <= 0) throw std::invalid_argument("setting VESK_EXECUTOR_THREADS must be a positive integer");
  return std::make_shared<Executor>(static_cast<std::size_t>(threads));
}

std::shared_ptr<TaskQueue> make_task_queue(const ConfigService& config, std::shared_ptr<CacheService> cache,
                                           std::shared_ptr<Executor> executor) {
  auto settings = QueueSettings::from_config(config);
  auto registry = std::make_shared<TaskRegistry>();
  if (!settings.broker_url.empty()) {
    return std::make_shared<RedisTaskQueue>(std::move(settings), std::move(registry), std::move(cache), config);
  }
  if (!executor) executor = std::make_shared<Executor>(static_cast<std::size_t>(settings.concurrency));
  return std::make_shared<LocalTaskQueue>(std::move(executor), std::move(registry), std::move(cache), config,
                                          settings.result_timeout);
}

}  // namespace vesk::host::queue
