#pragma once
// The later half of setting up a plugin whose routes are partly loaded later
// (a remote tool catalogue): on the executor, wait for its tools, then run
// the handler's own registration again. Both plugin handlers (HTTP and MCP)
// use it; it waits for its jobs when destroyed, since they use the handler.

#include "handler/plugin.hpp"
#include "host/runtime/future.hpp"
#include "host/runtime/mutex.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::host::runtime {
class Executor;
}

namespace vesk::handler {

class DeferredRoutes {
 public:
  // `handler_label` names the handler in the refusal without an executor
  // ("the handler", "the MCP handler"); `failure_text` begins the log line of
  // a failed registration ("Failed to register the tools of").
  DeferredRoutes(std::shared_ptr<host::runtime::Executor> executor, std::string handler_label,
                 std::string failure_text);
  ~DeferredRoutes();
  DeferredRoutes(const DeferredRoutes&) = delete;
  DeferredRoutes& operator=(const DeferredRoutes&) = delete;

  // False for a plugin whose routes are all there. Otherwise schedules
  // `register_routes(plugin)` for when its tools are loaded (the plugin must
  // outlive the handler) and answers true. Throws std::logic_error without an
  // executor. `describe` turns a registration failure into log text.
  bool defer(Plugin& plugin, std::function<void(Plugin&)> register_routes,
             std::function<std::string(const std::exception&)> describe);

  // Throws the refusal `defer` would, before a handler registers anything.
  void check_can_defer(Plugin& plugin) const;

 private:
  std::shared_ptr<host::runtime::Executor> executor_;
  std::string handler_label_;
  std::string failure_text_;
  host::runtime::ThreadMutex pending_mutex_;
  std::vector<host::runtime::Future<void>> pending_ VESK_GUARDED_BY(pending_mutex_);
};

}  // namespace vesk::handler
