#pragma once
// The broker's key layout and the operations the queue and its workers share.
//
//   <prefix>:stream            stream of task entries, consumer group "workers"
//   <prefix>:result:<id>       outcome of a finished task (TTL)
//   <prefix>:chord:<id>        a chord's header ids and body signature (TTL)
//   <prefix>:chord:<id>:done   indices of the headers that succeeded
//   <prefix>:chord:<id>:fired  set once the body was queued or the chord failed
//   <prefix>:workers           ids of workers that announced themselves
//   <prefix>:worker:<id>       a live worker's heartbeat (short TTL)

#include "host/queue/queue_settings.hpp"
#include "host/queue/redis_connection.hpp"
#include "host/queue/task_handle.hpp"
#include "host/runtime/mutex.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::host::queue {

inline constexpr const char* kConsumerGroup = "workers";
// The optional member of a task entry (and of a chord's record) naming the
// request that queued it, so a worker's log lines of the run name that
// request. Optional both ways: a worker of an older version ignores it, and
// an entry queued by one runs without it.
inline constexpr const char* kRequestIdField = "request_id";
// A worker's heartbeat lives this long unless renewed.
inline constexpr std::chrono::milliseconds kHeartbeatTtl = std::chrono::seconds(5);

class RedisBroker {
 public:
  explicit RedisBroker(QueueSettings settings);

  [[nodiscard]] const QueueSettings& settings() const noexcept { return settings_; }
  [[nodiscard]] RedisPool& pool() noexcept { return pool_; }

  [[nodiscard]] std::string stream_key() const { return settings_.key_prefix + ":stream"; }
  [[nodiscard]] std::string result_key(const std::string& id) const { return settings_.key_prefix + ":result:" + id; }
  [[nodiscard]] std::string chord_key(const std::string& id) const { return settings_.key_prefix + ":chord:" + id; }
  [[nodiscard]] std::string workers_key() const { return settings_.key_prefix + ":workers"; }
  [[nodiscard]] std::string worker_key_prefix() const { return settings_.key_prefix + ":worker:"; }

  // Creates the stream and its consumer group when absent. The group starts
  // at the stream's beginning, so tasks queued before it existed still run.
  void ensure_group(RedisConnection& connection);
  // Appends task entries (JSON payloads) in one round trip.
  void enqueue(const std::vector<std::string>& payloads, std::vector<std::vector<std::string>> before = {});
  // The stored outcome of task `id`, if it has finished.
  [[nodiscard]] std::optional<TaskOutcome> read_result(const std::string& id);
  // Live workers, asked within `timeout`.
  [[nodiscard]] long long live_workers(std::chrono::milliseconds timeout);

  [[nodiscard]] std::string ttl_seconds() const { return std::to_string(settings_.result_ttl.count()); }

 private:
  QueueSettings settings_;
  RedisPool pool_;
  std::atomic<bool> group_ready_{false};
};

// A handle's view of a result stored on the broker.
class BrokerResult : public ResultSource {
 public:
  BrokerResult(std::shared_ptr<RedisBroker> broker, std::string id) : broker_(std::move(broker)), id_(std::move(id)) {}

  [[nodiscard]] std::optional<TaskOutcome> poll() override;
  [[nodiscard]] std::optional<TaskOutcome> wait_until(std::chrono::steady_clock::time_point deadline) override;

 private:
  std::shared_ptr<RedisBroker> broker_;
  std::string id_;
  runtime::FiberMutex mutex_;  // held across the broker read: one look at a time
  std::optional<TaskOutcome> outcome_ VESK_GUARDED_BY(mutex_);  // kept once seen: a finished result never changes
};

}  // namespace vesk::host::queue
