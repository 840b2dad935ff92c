#include "host/cache/memory_cache.hpp"
#include "host/config_service.hpp"
#include "host/logging.hpp"
#include "host/queue/task_queue.hpp"
#include "host/queue/worker_availability.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace vesk::host::queue {
namespace {

std::shared_ptr<host::queue::TaskQueue> queue_with(std::map<std::string, std::string> settings) {
  const host::ConfigService config(std::move(settings), /*read_environment=*/false);
  return host::queue::make_task_queue(config, std::make_shared<host::MemoryCache>());
}

TEST(WorkerCheck, AnswersAndLogsWhetherAWorkerIsThere) {
  host::LogCapture logs;
  EXPECT_TRUE(is_worker_available(*queue_with({})));
  EXPECT_TRUE(logs.contains("background_task.utils|info|Worker available: True"));
}

TEST(WorkerCheck, AnUnreachableBrokerMeansNoWorker) {
  host::LogCapture logs;
  // Port 1 on loopback: nothing listens there, so the ping cannot be sent.
  EXPECT_FALSE(is_worker_available(*queue_with({{"VESK_TASK_BROKER_URL", "redis://127.0.0.1:1/0"}})));
  EXPECT_TRUE(logs.contains("background_task.utils|error|Failed to check worker availability"));
}

}  // namespace
}  // namespace vesk::host::queue
