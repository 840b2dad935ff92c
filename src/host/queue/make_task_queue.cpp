#include "host/config_service.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/queue/local_task_queue.hpp"
#include "host/queue/queue_settings.hpp"
#include "host/queue/redis_task_queue.hpp"
#include "host/queue/task_queue.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace vesk::host::queue {
namespace {

// Jobs waiting to start. A burst of requests lands here before the carriers
// start their fibers, so the room does not shrink with the carrier count.
constexpr std::size_t kQueuedJobs = 16 * 1024;

}  // namespace

std::shared_ptr<runtime::Executor> make_executor(const ConfigService& config) {
  // Route functions run here too, as fibers: a waiting one holds no carrier,
  // so carriers are sized for the cores, and what still blocks a thread goes
  // to its lane.
  const long cores = std::max(1u, std::thread::hardware_concurrency());
  const long threads = config.get_int("VESK_EXECUTOR_THREADS", cores);
  if (threads <= 0) throw std::invalid_argument("setting VESK_EXECUTOR_THREADS must be a positive integer");
  runtime::configure_lanes(config);
  // The HTTP transport's jobs (a route, a head check, a body's decoding) are
  // refused when this queue is full: listed with the other bounds.
  runtime::shedding_point(runtime::ShedAt::executor_queue).set_bound(kQueuedJobs);
  return std::make_shared<runtime::Executor>(static_cast<std::size_t>(threads), kQueuedJobs);
}

std::shared_ptr<TaskQueue> make_task_queue(const ConfigService& config, std::shared_ptr<CacheService> cache,
                                           std::shared_ptr<runtime::Executor> executor) {
  auto settings = QueueSettings::from_config(config);
  auto registry = std::make_shared<TaskRegistry>();
  if (!settings.broker_url.empty()) {
    return std::make_shared<RedisTaskQueue>(std::move(settings), std::move(registry), std::move(cache), config);
  }
  if (!executor) executor = std::make_shared<runtime::Executor>(static_cast<std::size_t>(settings.concurrency));
  return std::make_shared<LocalTaskQueue>(std::move(executor), std::move(registry), std::move(cache), config,
                                          settings.result_timeout);
}

}  // namespace vesk::host::queue
