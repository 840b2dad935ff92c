#include "host/queue/task_runner.hpp"

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/queue/task_errors.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/stop_status.hpp"
#include "host/runtime/work_limits.hpp"

#include <openssl/rand.h>

#include <array>

namespace vesk::host::queue {

namespace {

runtime::WorkContext task_context(std::string request_id) {
  runtime::WorkContext outer = runtime::current_context();
  if (!outer.requester && !request_id.empty()) {
    // Nobody waits for it here, but its lines still name the request that queued it.
    outer.requester = std::make_shared<runtime::Requester>(std::function<bool()>{}, runtime::Deadline(),
                                                          std::move(request_id));
  }
  return outer.with_own_time(runtime::work_limits().task_timeout);
}

}  // namespace

TaskTime::TaskTime(std::string request_id) : scope_(task_context(std::move(request_id))) {}

TaskOutcome run_task(const TaskEnvironment& environment, const std::string& task_id,
                     const TaskSignature& signature, const std::string& request_id) noexcept {
  static const auto log = logger("host.queue");
  try {
    auto task = environment.registry->find(signature.name);
    if (!task) {
      log->error("Task {} ({}) is not registered in this process", signature.name, task_id);
      return TaskOutcome::failure("Unknown task: " + signature.name);
    }
    for (int retries = 0;; ++retries) {
      // Each run ends by its deadline, every outside call, fan-out and walk
      // of it included.
      const TaskTime time(request_id);
      TaskContext context(signature.name, task_id, retries, environment.cache, *environment.config);
      try {
        return TaskOutcome::success(task->function(context, signature.args, signature.kwargs));
      } catch (const RetryTask& retry) {
        if (retries >= task->options.max_retries) {
          log->error("Task {} ({}) failed after {} retries: {}", signature.name, task_id, retries, retry.what());
          return TaskOutcome::failure(retry.what(), retry.status_code());
        }
        log->warn("Task {} ({}) asked for retry {} of {}: {}", signature.name, task_id, retries + 1,
                  task->options.max_retries, retry.what());
      } catch (const std::exception& error) {
        log->error("Task {} ({}) failed: {}", signature.name, task_id, error.what());
        return TaskOutcome::failure(error.what(), runtime::status_for(error));
      }
    }
  } catch (const std::exception& error) {
    return TaskOutcome::failure(error.what());
  } catch (...) {
    return TaskOutcome::failure("Task " + signature.name + " failed with an unknown error");
  }
}

std::string new_task_id() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw VeskException("Could not draw a random task id");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char byte : bytes) {
    id += kHex[byte >> 4];
    id += kHex[byte & 0xf];
  }
  return id;
}

json::Value outcome_to_json(const TaskOutcome& outcome) {
  json::Object record;
  if (outcome.succeeded) {
    record["status"] = "SUCCESS";
    record["result"] = outcome.result;
  } else {
    record["status"] = "FAILURE";
    record["error"] = outcome.error;
    record["status_code"] = outcome.status_code;
  }
  return record;
}

TaskOutcome outcome_from_json(const json::Value& value) {
  const auto* record = value.if_object();
  const auto* status = record != nullptr ? record->if_contains("status") : nullptr;
  if (status != nullptr && status->is_string()) {
    if (status->as_string() == "SUCCESS") {
      const auto* result = record->if_contains("result");
      return TaskOutcome::success(result != nullptr ? *result : json::Value(nullptr));
    }
    if (status->as_string() == "FAILURE") {
      const auto* error = record->if_contains("error");
      const auto* code = record->if_contains("status_code");
      return TaskOutcome::failure(error != nullptr && error->is_string() ? std::string(error->as_string()) : "",
                                  code != nullptr && code->is_int64() ? static_cast<int>(code->as_int64()) : 500);
    }
  }
  return TaskOutcome::failure("Malformed task result record");
}

}  // namespace vesk::host::queue
