#include "host/queue/redis_broker.hpp"

#include "host/runtime/fiber.hpp"
#include "host/queue/task_errors.hpp"
#include "host/queue/task_runner.hpp"

#include <algorithm>
#include <thread>

namespace vesk::host::queue {

namespace {

// Counts workers whose heartbeat is alive and forgets the ones whose
// heartbeat expired, so the member set cannot grow without bound.
constexpr const char* kLiveWorkersScript = R"lua(
local alive = 0
for _, id in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if redis.call('EXISTS', ARGV[1] .. id) == 1 then
    alive = alive + 1
  else
    redis.call('SREM', KEYS[1], id)
  end
end
return alive
)lua";

// Broker commands are short; a slow broker must not hold callers for long.
constexpr std::chrono::milliseconds kCommandTimeout = std::chrono::seconds(3);

}  // namespace

RedisBroker::RedisBroker(QueueSettings settings)
    : settings_(std::move(settings)), pool_(RedisEndpoint::parse(settings_.broker_url), kCommandTimeout) {}

void RedisBroker::ensure_group(RedisConnection& connection) {
  try {
    (void)connection.command({"XGROUP", "CREATE", stream_key(), kConsumerGroup, "0", "MKSTREAM"});
  } catch (const BrokerError& error) {
    if (std::string_view(error.what()).find("BUSYGROUP") == std::string_view::npos) throw;
  }
  group_ready_ = true;
}

void RedisBroker::enqueue(const std::vector<std::string>& payloads, std::vector<std::vector<std::string>> before) {
  auto connection = pool_.lease();
  if (!group_ready_) ensure_group(*connection);
  auto commands = std::move(before);
  commands.reserve(commands.size() + payloads.size());
  for (const auto& payload : payloads) commands.push_back({"XADD", stream_key(), "*", "task", payload});
  (void)connection->pipeline(commands);
}

std::optional<TaskOutcome> RedisBroker::read_result(const std::string& id) {
  auto connection = pool_.lease();
  auto reply = connection->command({"GET", result_key(id)});
  if (reply.is_nil()) return std::nullopt;
  try {
    return outcome_from_json(json::parse(reply.text));
  } catch (const json::ParseError&) {
    return TaskOutcome::failure("Malformed task result record");
  }
}

long long RedisBroker::live_workers(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto connection = pool_.lease(timeout);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) throw BrokerError("The task broker did not answer in time");
  connection->set_timeout(left);
  auto reply = connection->command({"EVAL", kLiveWorkersScript, "1", workers_key(), worker_key_prefix()});
  return reply.integer;
}

std::optional<TaskOutcome> BrokerResult::poll() {
  std::lock_guard lock(mutex_);
  if (!outcome_) outcome_ = broker_->read_result(id_);
  return outcome_;
}

std::optional<TaskOutcome> BrokerResult::wait_until(std::chrono::steady_clock::time_point deadline) {
  // Back off from a quick first look to a modest interval: short tasks answer
  // fast without long waits hammering the broker.
  auto interval = std::chrono::milliseconds(2);
  for (;;) {
    if (auto outcome = poll()) return outcome;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // A fiber waiting for a task's result leaves its carrier meanwhile.
    runtime::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
    interval = std::min(interval * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace vesk::host::queue
