#include "host/queue/redis_task_queue.hpp"

#include "host/config_service.hpp"
#include "host/queue/redis_broker.hpp"
#include "host/queue/task_runner.hpp"
#include "host/runtime/work_context.hpp"

namespace vesk::host::queue {

namespace {

json::Object signature_of(const TaskSignature& signature) {
  json::Object entry;
  entry["task"] = signature.name;
  entry["args"] = signature.args;
  entry["kwargs"] = signature.kwargs;
  return entry;
}

// `request_id`: the request that queued the task, so the worker's log lines
// of its run name it. Left out when there is none: a worker reads the field
// only when present, and one of an older version ignores it.
json::Object entry_of(const std::string& id, const TaskSignature& signature, const std::string& request_id) {
  json::Object entry;
  entry["id"] = id;
  entry["task"] = signature.name;
  entry["args"] = signature.args;
  entry["kwargs"] = signature.kwargs;
  if (!request_id.empty()) entry[kRequestIdField] = request_id;
  return entry;
}

}  // namespace

RedisTaskQueue::RedisTaskQueue(QueueSettings settings, std::shared_ptr<TaskRegistry> registry,
                               std::shared_ptr<CacheService> cache, const ConfigService& config)
    : TaskQueue(std::make_shared<const TaskEnvironment>(
                    TaskEnvironment{registry ? std::move(registry) : std::make_shared<TaskRegistry>(), std::move(cache),
                                    std::make_shared<const ConfigService>(config)}),
                settings.result_timeout),
      broker_(std::make_shared<RedisBroker>(std::move(settings))) {}

RedisTaskQueue::~RedisTaskQueue() = default;

TaskHandle RedisTaskQueue::delay(const std::string& name, json::Array args, json::Object kwargs) {
  require_task(name);
  auto id = new_task_id();
  broker_->enqueue({json::dump(entry_of(id, TaskSignature{name, std::move(args), std::move(kwargs)},
                                        runtime::current_context().request_id()))});
  return TaskHandle(id, std::make_shared<BrokerResult>(broker_, id), result_timeout_);
}

TaskHandle RedisTaskQueue::chord(std::vector<TaskSignature> header, TaskSignature body) {
  for (const auto& signature : header) require_task(signature.name);
  require_task(body.name);
  const auto chord_id = new_task_id();
  const auto body_id = new_task_id();
  const std::string request_id = runtime::current_context().request_id();

  json::Array header_ids;
  std::vector<std::string> payloads;
  payloads.reserve(header.size());
  for (std::size_t index = 0; index < header.size(); ++index) {
    auto id = new_task_id();
    header_ids.push_back(json::Value(id));
    auto entry = entry_of(id, header[index], request_id);
    json::Object part;
    part["id"] = chord_id;
    part["index"] = index;
    part["size"] = header.size();
    part["body_id"] = body_id;
    entry["chord"] = std::move(part);
    payloads.push_back(json::dump(entry));
  }
  json::Object record;
  record["body"] = signature_of(body);
  record["headers"] = std::move(header_ids);
  // The body's entry is written by the worker that finishes the last header,
  // from this record: the request goes with the record.
  if (!request_id.empty()) record[kRequestIdField] = request_id;

  json::Object body_entry;
  body_entry["id"] = body_id;
  body_entry["chord_body"] = chord_id;
  // With no header the body is due at once, with an empty result list.
  if (header.empty()) payloads.push_back(json::dump(body_entry));

  // The record goes first in the same round trip: a header may finish before
  // this call returns and its worker needs the record then.
  broker_->enqueue(payloads, {{"SET", broker_->chord_key(chord_id), json::dump(record), "EX", broker_->ttl_seconds()}});
  return TaskHandle(body_id, std::make_shared<BrokerResult>(broker_, body_id), result_timeout_);
}

bool RedisTaskQueue::ping(std::chrono::milliseconds timeout) { return broker_->live_workers(timeout) > 0; }

}  // namespace vesk::host::queue
