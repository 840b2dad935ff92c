#pragma once
// What the queue tests share: an in-memory cache, a Redis fixture
// helper and a worker running on a thread of the test.

#include "host/cache/cache_service.hpp"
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

// Enough of a cache for tasks to read what a launcher stored.
class TestCache : public CacheService {
 public:
  std::optional<std::string> get(const std::string& key) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void set(const std::string& key, std::string_view value,
           std::optional<std::chrono::seconds> /*ttl*/ = std::nullopt) override {
    std::lock_guard lock(mutex_);
    values_[key] = std::string(value);
  }
  bool remove(const std::string& key) override {
    std::lock_guard lock(mutex_);
    return values_.erase(key) > 0;
  }
  std::optional<std::string> get_and_delete(const std::string& key) override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    auto value = std::move(it->second);
    values_.erase(it);
    return value;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

// The test broker, or nothing when the tests run without one.
std::optional<std::string> test_redis_url();
// Settings of a broker namespace no other test shares.
QueueSettings unique_redis_settings(const std::string& url);
// Deletes every key under the settings' prefix.
void drop_keys(const QueueSettings& settings);
// Redis GET, for tests that look at the broker directly.
std::optional<std::string> redis_get(const QueueSettings& settings, const std::string& key);
void redis_set(const QueueSettings& settings, const std::string& key, const std::string& value);

// Polls `condition` until it holds or `timeout` passes; whether it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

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
