#include "queue_test_support.hpp"

#include "fakes/hang_guard.hpp"
#include "host/queue/redis_connection.hpp"
#include "host/queue/task_runner.hpp"

#include <cstdlib>

namespace vesk::host::queue::queue_test {

std::optional<std::string> test_redis_url() {
  const char* url = std::getenv("VESK_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

QueueSettings unique_redis_settings(const std::string& url) {
  QueueSettings settings;
  settings.broker_url = url;
  settings.key_prefix = "vesk-test:queue:" + new_task_id().substr(0, 12);
  settings.concurrency = 4;
  // Short, so that a killed worker's task is taken over soon, but far past
  // the heartbeat (a third of it) that a loaded machine may delay: a live
  // worker's task is never taken from it.
  settings.visibility_timeout = std::chrono::seconds(3);
  settings.result_timeout = vesk::testing::kHangGuard;
  return settings;
}

void drop_keys(const QueueSettings& settings) {
  RedisConnection connection(RedisEndpoint::parse(settings.broker_url), std::chrono::seconds(3));
  std::string cursor = "0";
  do {
    auto reply = connection.command({"SCAN", cursor, "MATCH", settings.key_prefix + ":*", "COUNT", "1000"});
    cursor = reply.elements.at(0).text;
    std::vector<std::string> del{"DEL"};
    for (const auto& key : reply.elements.at(1).elements) del.push_back(key.text);
    if (del.size() > 1) (void)connection.command(del);
  } while (cursor != "0");
}

std::optional<std::string> redis_get(const QueueSettings& settings, const std::string& key) {
  RedisConnection connection(RedisEndpoint::parse(settings.broker_url), std::chrono::seconds(3));
  auto reply = connection.command({"GET", key});
  if (reply.is_nil()) return std::nullopt;
  return reply.text;
}

void redis_set(const QueueSettings& settings, const std::string& key, const std::string& value) {
  RedisConnection connection(RedisEndpoint::parse(settings.broker_url), std::chrono::seconds(3));
  (void)connection.command({"SET", key, value});
}

WorkerThread::WorkerThread(std::unique_ptr<Worker> worker) : worker_(std::move(worker)) {
  thread_ = std::thread([this] {
    try {
      worker_->run();
    } catch (...) {
      error_ = std::current_exception();
    }
  });
}

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) {
    worker_->request_stop();
    thread_.join();
  }
}

void WorkerThread::stop() {
  worker_->request_stop();
  if (thread_.joinable()) thread_.join();
  if (error_) std::rethrow_exception(error_);
}

}  // namespace vesk::host::queue::queue_test
