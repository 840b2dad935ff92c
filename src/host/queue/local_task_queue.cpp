#include "host/queue/local_task_queue.hpp"

#include "host/config_service.hpp"
#include "host/runtime/executor.hpp"
#include "host/queue/memory_result.hpp"
#include "host/queue/task_runner.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/work_context.hpp"

#include <functional>
#include <mutex>
#include <optional>

namespace vesk::host::queue {

namespace {

std::shared_ptr<const TaskEnvironment> local_environment(std::shared_ptr<TaskRegistry> registry,
                                                         std::shared_ptr<CacheService> cache,
                                                         const ConfigService& config) {
  if (!registry) registry = std::make_shared<TaskRegistry>();
  return std::make_shared<const TaskEnvironment>(
      TaskEnvironment{std::move(registry), std::move(cache), std::make_shared<const ConfigService>(config)});
}

// Header results gathered until the last one arrives.
struct ChordState {
  explicit ChordState(std::size_t headers) : results(headers), remaining(headers) {}

  host::runtime::ThreadMutex mutex;
  std::vector<std::optional<json::Value>> results VESK_GUARDED_BY(mutex);
  std::size_t remaining VESK_GUARDED_BY(mutex) = 0;
  bool failed VESK_GUARDED_BY(mutex) = false;
  TaskSignature body;
  std::string body_id;
  std::shared_ptr<MemoryResult> body_result;
  runtime::WorkContext context;  // of the work that queued the chord (queued_context)
};

// What a task queued here runs in: the context of the work that queued it,
// whose id its lines name and whose key and user its bytes count against,
// but with nobody hanging up on it and no deadline but the task's own. A
// queued task outlives its request, as one a worker takes does, and it runs
// the same whether a carrier takes it or, with the executor's queue full,
// the queuing fiber runs it at once.
runtime::WorkContext queued_context() {
  runtime::WorkContext context = runtime::current_context();
  if (context.requester) {
    context.requester = std::make_shared<runtime::Requester>(std::function<bool()>{}, runtime::Deadline(),
                                                            context.requester->request_id());
  }
  return context;
}

void start_body(runtime::Executor& executor, std::shared_ptr<const TaskEnvironment> environment,
                std::shared_ptr<ChordState> chord, json::Array header_results) {
  (void)executor.submit([environment = std::move(environment), chord, header_results = std::move(header_results)] {
    const runtime::ContextScope scope(chord->context);
    TaskSignature body = chord->body;
    body.args.insert(body.args.begin(), json::Value(header_results));
    chord->body_result->finish(run_task(*environment, chord->body_id, body));
  });
}

}  // namespace

LocalTaskQueue::LocalTaskQueue(std::shared_ptr<runtime::Executor> executor, std::shared_ptr<TaskRegistry> registry,
                               std::shared_ptr<CacheService> cache, const ConfigService& config,
                               std::chrono::milliseconds result_timeout)
    : TaskQueue(local_environment(std::move(registry), std::move(cache), config), result_timeout),
      executor_(std::move(executor)) {}

TaskHandle LocalTaskQueue::delay(const std::string& name, json::Array args, json::Object kwargs) {
  require_task(name);
  auto id = new_task_id();
  auto result = std::make_shared<MemoryResult>();
  (void)executor_->submit([environment = environment_, id, result,
                           signature = TaskSignature{name, std::move(args), std::move(kwargs)},
                           context = queued_context()] {
    const runtime::ContextScope scope(context);
    result->finish(run_task(*environment, id, signature));
  });
  return TaskHandle(std::move(id), std::move(result), result_timeout_);
}

TaskHandle LocalTaskQueue::chord(std::vector<TaskSignature> header, TaskSignature body) {
  for (const auto& signature : header) require_task(signature.name);
  require_task(body.name);
  auto chord = std::make_shared<ChordState>(header.size());
  chord->body = std::move(body);
  chord->body_id = new_task_id();
  chord->body_result = std::make_shared<MemoryResult>();
  chord->context = queued_context();
  TaskHandle handle(chord->body_id, chord->body_result, result_timeout_);
  if (header.empty()) {
    start_body(*executor_, environment_, chord, {});
    return handle;
  }
  for (std::size_t index = 0; index < header.size(); ++index) {
    // A raw pointer: a job must never hold the last reference to the pool it
    // runs on, and the pool outlives its jobs by draining them before it goes.
    (void)executor_->submit([environment = environment_, executor = executor_.get(), chord, index,
                             signature = std::move(header[index])] {
      const runtime::ContextScope scope(chord->context);
      auto outcome = run_task(*environment, new_task_id(), signature);
      json::Array results;
      {
        std::lock_guard lock(chord->mutex);
        if (chord->failed) return;
        if (!outcome.succeeded) {
          chord->failed = true;
        } else {
          chord->results[index] = std::move(outcome.result);
          if (--chord->remaining != 0) return;
          results.reserve(chord->results.size());
          for (auto& value : chord->results) results.push_back(std::move(*value));
        }
      }
      if (!outcome.succeeded) {
        chord->body_result->finish(std::move(outcome));
        return;
      }
      start_body(*executor, environment, chord, std::move(results));
    });
  }
  return handle;
}

bool LocalTaskQueue::ping(std::chrono::milliseconds /*timeout*/) { return true; }

}  // namespace vesk::host::queue
