#include "handler/deferred_routes.hpp"

#include "handler/web/remote_tools.hpp"
#include "host/logging.hpp"
#include "host/runtime/executor.hpp"

#include <exception>
#include <stdexcept>

namespace vesk::handler {
namespace {

// The plugin handlers log through the process's root logger.
std::shared_ptr<spdlog::logger> root_logger() { return host::logger("root"); }

}  // namespace

DeferredRoutes::DeferredRoutes(std::shared_ptr<host::runtime::Executor> executor, std::string handler_label,
                               std::string failure_text)
    : executor_(std::move(executor)),
      handler_label_(std::move(handler_label)),
      failure_text_(std::move(failure_text)) {}

DeferredRoutes::~DeferredRoutes() {
  std::vector<host::runtime::Future<void>> pending;
  {
    std::lock_guard lock(pending_mutex_);
    pending.swap(pending_);
  }
  for (auto& job : pending) job.wait();
}

void DeferredRoutes::check_can_defer(Plugin& plugin) const {
  if (plugin.remote_tools() != nullptr && !executor_) {
    throw std::logic_error("plugin '" + plugin.name() + "' loads its tools later, and " + handler_label_ +
                           " has no executor");
  }
}

bool DeferredRoutes::defer(Plugin& plugin, std::function<void(Plugin&)> register_routes,
                           std::function<std::string(const std::exception&)> describe) {
  RemoteToolsPlugin* remote = plugin.remote_tools();
  if (remote == nullptr) return false;
  check_can_defer(plugin);
  auto job = executor_->submit([this, &plugin, remote, register_routes = std::move(register_routes),
                                describe = std::move(describe)] {
    if (!remote->ensure_tools_loaded()) {
      root_logger()->error("Failed to load tools for {}", plugin.name());
      return;
    }
    try {
      register_routes(plugin);
    } catch (const std::exception& e) {
      root_logger()->error("{} {}: {}", failure_text_, plugin.name(), describe(e));
    }
  });
  std::lock_guard lock(pending_mutex_);
  pending_.push_back(std::move(job));
  return true;
}

}  // namespace vesk::handler
