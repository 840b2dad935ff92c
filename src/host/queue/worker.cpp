#include "host/queue/worker.hpp"

#include "host/config_service.hpp"
#include "host/logging.hpp"
#include "host/queue/redis_broker.hpp"
#include "host/queue/task_errors.hpp"
#include "host/queue/task_runner.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/requester_scope.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace vesk::host::queue {

namespace {

using std::chrono::milliseconds;

// How long a consumer waits for a new entry before looking at the stop flag
// and for abandoned entries again.
constexpr milliseconds kReadBlock{500};
constexpr milliseconds kBrokerRetryDelay{1000};
constexpr milliseconds kConsumerTimeout{3000};

// A header succeeded: count it once however often it is delivered, and queue
// the body exactly once, when every header has counted.
constexpr const char* kHeaderDoneScript = R"lua(
redis.call('SADD', KEYS[1], ARGV[1])
redis.call('EXPIRE', KEYS[1], ARGV[4])
if redis.call('SCARD', KEYS[1]) >= tonumber(ARGV[2])
   and redis.call('SET', KEYS[2], '1', 'NX', 'EX', ARGV[4]) then
  redis.call('XADD', KEYS[3], '*', 'task', ARGV[3])
  return 1
end
return 0
)lua";

// A header failed for good: the chord fails with its error, unless the body
// was already queued or another header failed first.
constexpr const char* kHeaderFailedScript = R"lua(
if redis.call('SET', KEYS[1], '1', 'NX', 'EX', ARGV[2]) then
  redis.call('SET', KEYS[2], ARGV[1], 'EX', ARGV[2])
  return 1
end
return 0
)lua";

struct Entry {
  std::string stream_id;
  std::string payload;
};

std::optional<Entry> entry_from(const RedisReply& reply) {
  // [id, [field, value, ...]]; a claimed entry deleted meanwhile comes as nil.
  if (reply.type != RedisReply::Type::Array || reply.elements.size() < 2) return std::nullopt;
  Entry entry{reply.elements[0].text, {}};
  const auto& fields = reply.elements[1].elements;
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    if (fields[i].text == "task") entry.payload = fields[i + 1].text;
  }
  return entry;
}

std::string make_worker_id() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host[0] != '\0' ? host : "worker") + "-" + std::to_string(getpid()) + "-" +
         new_task_id().substr(0, 8);
}

std::string text_of(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) throw std::invalid_argument("missing \"" + std::string(key) + "\"");
  return std::string(value->as_string());
}

// The request that queued an entry, when it names one ("" otherwise).
std::string request_of(const json::Object& object) {
  const auto* value = object.if_contains(kRequestIdField);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

}  // namespace

struct Worker::Impl {
  std::shared_ptr<RedisBroker> broker;
  TaskEnvironment environment;
  std::string id;
  std::atomic<bool> stop{false};
  // The heartbeat outlives the stop request until the last task in progress
  // is acknowledged, so that task keeps its claim.
  std::atomic<bool> beating{false};
  std::atomic<bool> running{false};
  host::runtime::ThreadMutex in_flight_mutex;
  std::map<std::string, std::string> in_flight VESK_GUARDED_BY(in_flight_mutex);  // consumer -> stream entry id
  std::shared_ptr<spdlog::logger> log = logger("host.queue");

  [[nodiscard]] milliseconds heartbeat_interval() const {
    return std::clamp(broker->settings().visibility_timeout / 3, milliseconds(10),
                      std::chrono::duration_cast<milliseconds>(kHeartbeatTtl / 5));
  }

  // Sleeps up to `span`, returning early once `keep_going()` turns false.
  template <class KeepGoing>
  static void pause(milliseconds span, KeepGoing keep_going) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (keep_going()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(milliseconds(20), until - now));
    }
  }

  void beat(RedisConnection& connection) {
    std::vector<std::vector<std::string>> commands{
        {"SADD", broker->workers_key(), id},
        {"SET", broker->worker_key_prefix() + id, "1", "PX", std::to_string(kHeartbeatTtl.count())}};
    {
      // Renewing the claim keeps a long task from being handed to another
      // worker while this one is still at it.
      std::lock_guard lock(in_flight_mutex);
      for (const auto& [consumer, entry] : in_flight) {
        commands.push_back({"XCLAIM", broker->stream_key(), kConsumerGroup, consumer, "0", entry, "JUSTID"});
      }
    }
    (void)connection.pipeline(commands);
  }

  void heartbeat_loop() {
    std::unique_ptr<RedisConnection> connection;
    while (beating) {
      try {
        if (!connection || connection->broken()) {
          connection = std::make_unique<RedisConnection>(broker->pool().endpoint(), kConsumerTimeout);
        }
        beat(*connection);
      } catch (const std::exception& error) {
        log->error("Worker {} heartbeat failed: {}", id, error.what());
        connection.reset();
      }
      pause(heartbeat_interval(), [this] { return beating.load(); });
    }
  }

  // Where a consumer is in its search for abandoned entries.
  struct ClaimScan {
    std::string cursor = "0-0";
    std::chrono::steady_clock::time_point next_check{};
  };

  // An entry whose consumer stopped renewing it (a dead worker), else a new
  // one. Abandoned entries are looked for about once a second, and at once
  // again after one was found, so a backlog of them drains quickly.
  std::optional<Entry> next_entry(RedisConnection& connection, const std::string& consumer, ClaimScan& scan) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= scan.next_check) {
      scan.next_check = now + std::min(broker->settings().visibility_timeout / 2, milliseconds(1000));
      auto claimed = connection.command({"XAUTOCLAIM", broker->stream_key(), kConsumerGroup, consumer,
                                         std::to_string(broker->settings().visibility_timeout.count()), scan.cursor,
                                         "COUNT", "1"});
      if (claimed.type == RedisReply::Type::Array && claimed.elements.size() >= 2) {
        scan.cursor = claimed.elements[0].text.empty() ? "0-0" : claimed.elements[0].text;
        if (scan.cursor != "0-0") scan.next_check = now;  // more of the pending list to look through
        for (const auto& item : claimed.elements[1].elements) {
          if (auto entry = entry_from(item)) {
            log->warn("Worker {} took over task entry {} from a worker that stopped", id, entry->stream_id);
            scan.next_check = now;
            return entry;
          }
        }
      }
    }
    auto read = connection.command({"XREADGROUP", "GROUP", kConsumerGroup, consumer, "COUNT", "1", "BLOCK",
                                    std::to_string(kReadBlock.count()), "STREAMS", broker->stream_key(), ">"});
    if (read.type != RedisReply::Type::Array || read.elements.empty()) return std::nullopt;
    const auto& stream = read.elements[0];
    if (stream.elements.size() < 2 || stream.elements[1].elements.empty()) return std::nullopt;
    return entry_from(stream.elements[1].elements[0]);
  }

  // The body of a chord, with the header results in header order.
  TaskOutcome run_chord_body(RedisConnection& connection, const std::string& body_id, const std::string& chord_id) {
    auto record_text = connection.command({"GET", broker->chord_key(chord_id)});
    if (record_text.is_nil()) return TaskOutcome::failure("Chord " + chord_id + " has expired");
    const auto record = json::parse(record_text.text).as_object();
    const auto& body = record.at("body").as_object();
    const auto& headers = record.at("headers").as_array();
    json::Array results;
    if (!headers.empty()) {
      std::vector<std::string> mget{"MGET"};
      for (const auto& header : headers) mget.push_back(broker->result_key(std::string(header.as_string())));
      auto stored = connection.command(mget);
      for (std::size_t i = 0; i < headers.size(); ++i) {
        const auto& item = i < stored.elements.size() ? stored.elements[i] : RedisReply{};
        if (item.is_nil()) return TaskOutcome::failure("Chord " + chord_id + " lost the result of a header task");
        auto outcome = outcome_from_json(json::parse(item.text));
        if (!outcome.succeeded) return outcome;
        results.push_back(std::move(outcome.result));
      }
    }
    TaskSignature signature{text_of(body, "task"), body.at("args").as_array(), body.at("kwargs").as_object()};
    signature.args.insert(signature.args.begin(), json::Value(std::move(results)));
    return run_task(environment, body_id, signature, request_of(record));
  }

  void process(RedisConnection& connection, const Entry& entry) {
    const auto& stream = broker->stream_key();
    const auto ttl = broker->ttl_seconds();
    std::vector<std::vector<std::string>> commands;
    json::Object payload;
    std::string task_id;
    try {
      payload = json::parse(entry.payload).as_object();
      task_id = text_of(payload, "id");
    } catch (const std::exception& error) {
      // Not an entry this code can read; keeping it would only fail again.
      log->error("Worker {} dropped malformed task entry {}: {}", id, entry.stream_id, error.what());
    }
    if (!task_id.empty()) {
      TaskOutcome outcome;
      try {
        if (const auto* chord_body = payload.if_contains("chord_body")) {
          outcome = run_chord_body(connection, task_id, std::string(chord_body->as_string()));
        } else {
          outcome = run_task(environment, task_id,
                             TaskSignature{text_of(payload, "task"), payload.at("args").as_array(),
                                           payload.at("kwargs").as_object()},
                             request_of(payload));
        }
      } catch (const BrokerError&) {
        throw;  // left unacknowledged: the entry runs again later
      } catch (const std::exception& error) {
        log->error("Worker {} could not read task entry {}: {}", id, entry.stream_id, error.what());
        outcome = TaskOutcome::failure(std::string("Malformed task entry: ") + error.what());
      }
      // Cut by a worker that is stopping at once, the task failed only here:
      // its entry stays pending, for another worker to take over.
      if (!outcome.succeeded && runtime::all_work_cut()) return;
      const auto stored = json::dump(outcome_to_json(outcome));
      commands.push_back({"SET", broker->result_key(task_id), stored, "EX", ttl});
      if (const auto* part = payload.if_contains("chord"); part != nullptr && part->is_object()) {
        try {
          commands.push_back(chord_step(part->as_object(), outcome, stored));
        } catch (const std::exception& error) {
          log->error("Worker {} found a malformed chord in entry {}: {}", id, entry.stream_id, error.what());
        }
      }
    }
    commands.push_back({"XACK", stream, kConsumerGroup, entry.stream_id});
    commands.push_back({"XDEL", stream, entry.stream_id});
    (void)connection.pipeline(commands);
  }

  // What a finished header does to its chord.
  std::vector<std::string> chord_step(const json::Object& chord, const TaskOutcome& outcome,
                                      const std::string& stored) const {
    const auto chord_id = text_of(chord, "id");
    const auto body_id = text_of(chord, "body_id");
    const auto chord_key = broker->chord_key(chord_id);
    const auto ttl = broker->ttl_seconds();
    if (!outcome.succeeded) {
      return {"EVAL", kHeaderFailedScript, "2", chord_key + ":fired", broker->result_key(body_id), stored, ttl};
    }
    json::Object body_entry;
    body_entry["id"] = body_id;
    body_entry["chord_body"] = chord_id;
    return {"EVAL",
            kHeaderDoneScript,
            "3",
            chord_key + ":done",
            chord_key + ":fired",
            broker->stream_key(),
            std::to_string(chord.at("index").to_number<long long>()),
            std::to_string(chord.at("size").to_number<long long>()),
            json::dump(body_entry),
            ttl};
  }

  void consumer_loop(const std::string& consumer) {
    std::unique_ptr<RedisConnection> connection;
    ClaimScan scan;
    while (!stop) {
      try {
        if (!connection || connection->broken()) {
          connection = std::make_unique<RedisConnection>(broker->pool().endpoint(), kConsumerTimeout);
        }
        auto entry = next_entry(*connection, consumer, scan);
        if (!entry) continue;
        {
          std::lock_guard lock(in_flight_mutex);
          in_flight[consumer] = entry->stream_id;
        }
        struct Release {
          Impl* self;
          const std::string& consumer;
          ~Release() {
            std::lock_guard lock(self->in_flight_mutex);
            self->in_flight.erase(consumer);
          }
        } release{this, consumer};
        process(*connection, *entry);
      } catch (const std::exception& error) {
        const std::string_view text = error.what();
        log->error("Worker {} consumer {} broker failure: {}", id, consumer, text);
        if (text.find("NOGROUP") != std::string_view::npos && connection && !connection->broken()) {
          try {
            broker->ensure_group(*connection);
            continue;
          } catch (const std::exception&) {
          }
        }
        connection.reset();
        pause(kBrokerRetryDelay, [this] { return !stop; });
      }
    }
  }

  // Leaves the group tidy after a graceful stop: consumers with nothing
  // pending are removed, and pings stop counting this worker at once.
  void sign_off(const std::vector<std::string>& consumers) {
    try {
      RedisConnection connection(broker->pool().endpoint(), kConsumerTimeout);
      for (const auto& consumer : consumers) {
        auto pending =
            connection.command({"XPENDING", broker->stream_key(), kConsumerGroup, "-", "+", "1", consumer});
        if (pending.elements.empty()) {
          (void)connection.command({"XGROUP", "DELCONSUMER", broker->stream_key(), kConsumerGroup, consumer});
        }
      }
      (void)connection.pipeline({{"SREM", broker->workers_key(), id}, {"DEL", broker->worker_key_prefix() + id}});
    } catch (const std::exception& error) {
      log->warn("Worker {} could not sign off: {}", id, error.what());
    }
  }
};

Worker::Worker(QueueSettings settings, std::shared_ptr<TaskRegistry> registry, std::shared_ptr<CacheService> cache,
               const ConfigService& config)
    : impl_(std::make_unique<Impl>()) {
  if (settings.broker_url.empty()) throw VeskException("The worker needs VESK_TASK_BROKER_URL");
  impl_->broker = std::make_shared<RedisBroker>(std::move(settings));
  impl_->environment = TaskEnvironment{registry ? std::move(registry) : std::make_shared<TaskRegistry>(),
                                       std::move(cache), std::make_shared<const ConfigService>(config)};
  impl_->id = make_worker_id();
}

Worker::~Worker() = default;

const std::string& Worker::id() const noexcept { return impl_->id; }

void Worker::request_stop() noexcept { impl_->stop = true; }

void Worker::run() {
  if (impl_->running.exchange(true)) throw std::logic_error("Worker is already running");
  struct Running {
    std::atomic<bool>& flag;
    ~Running() { flag = false; }
  } running{impl_->running};
  {
    RedisConnection connection(impl_->broker->pool().endpoint(), kConsumerTimeout);
    impl_->broker->ensure_group(connection);
    impl_->beat(connection);
  }
  const int count = impl_->broker->settings().concurrency;
  impl_->log->info("Worker {} started with {} consumers", impl_->id, count);
  std::vector<std::string> consumers;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) consumers.push_back(impl_->id + ":" + std::to_string(i));
  impl_->beating = true;
  std::thread heartbeat([this] { impl_->heartbeat_loop(); });
  for (const auto& consumer : consumers) {
    threads.emplace_back([this, &consumer] { impl_->consumer_loop(consumer); });
  }
  for (auto& thread : threads) thread.join();
  impl_->beating = false;
  heartbeat.join();
  impl_->sign_off(consumers);
  impl_->log->info("Worker {} stopped", impl_->id);
}

}  // namespace vesk::host::queue
