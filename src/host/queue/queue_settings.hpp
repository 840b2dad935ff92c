#pragma once
// Settings of the task queue and its workers, read once at start.

#include <chrono>
#include <string>

namespace vesk::host {
class ConfigService;
}

namespace vesk::host::queue {

struct QueueSettings {
  // VESK_TASK_BROKER_URL: redis://[user:password@]host[:port][/db] of the
  // broker; empty runs tasks in this process.
  std::string broker_url;
  // VESK_WORKER_CONCURRENCY (default 8): consumers of one `vesk-connectors
  // worker` (and the carriers of a local queue given no executor; `serve`
  // gives it the process's, VESK_EXECUTOR_THREADS).
  int concurrency = 8;
  // VESK_TASK_RESULT_TIMEOUT (default 300 s): how long TaskHandle::get waits.
  std::chrono::milliseconds result_timeout = std::chrono::seconds(300);
  // VESK_TASK_VISIBILITY_TIMEOUT (default 300 s): a queued task whose worker
  // stopped renewing its claim this long ago is given to another worker.
  std::chrono::milliseconds visibility_timeout = std::chrono::seconds(300);
  // Prefix of every broker key. Not a setting: tests give each case its own.
  std::string key_prefix = "vesk:tasks";
  // How long finished results stay readable on the broker.
  std::chrono::seconds result_ttl = std::chrono::hours(24);

  // Throws VeskException naming the setting for a value out of range.
  [[nodiscard]] static QueueSettings from_config(const ConfigService& config);
};

}  // namespace vesk::host::queue
