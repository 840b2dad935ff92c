#pragma once
// What the queue tests share: a Redis fixture
// helper and a worker running on a thread of the test.

#include "host/cache/memory_cache.hpp"
#include "host/queue/queue_settings.hpp"
#include "host/queue/worker.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vesk::host::queue::queue_test {


// The test broker, or nothing when the tests run without one.
std::optional<std::string> test_redis_url();
// Settings of a broker namespace no other test shares.
QueueSettings unique_redis_settings(const std::string& url);
// Deletes every key under the settings' prefix.
void drop_keys(const QueueSettings& settings);
// Redis GET, for tests that look at the broker directly.
std::optional<std::string> redis_get(const QueueSettings& settings, const std::string& key);
void redis_set(const QueueSettings& settings, const std::string& key, const std::string& value);

// A Worker running on its own thread until stop() or destruction.
class WorkerThread {
 public:
  explicit WorkerThread(std::unique_ptr<Worker> worker);
  ~WorkerThread();
  // Requests a graceful stop and waits for run() to return; rethrows what it threw.
  void stop();
  [[nodiscard]] Worker& worker() { return *worker_; }

 private:
  std::unique_ptr<Worker> worker_;
  std::thread thread_;
  std::exception_ptr error_;
};

}  // namespace vesk::host::queue::queue_test
