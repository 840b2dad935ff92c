#include "host/runtime/work_limits.hpp"

#include "host/config_service.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/thread_safety.hpp"
#include "host/runtime/work_stopped.hpp"

#include <atomic>
#include <deque>
#include <mutex>

namespace vesk::host::runtime {
namespace {

std::size_t positive(const ConfigService& config, const std::string& name, std::size_t fallback) {
  return static_cast<std::size_t>(positive_setting(config, name, static_cast<long>(fallback)));
}

// Written once at start (and by tests) and read by every request afterwards,
// on every carrier at once: readers copy the published limits without a
// lock, which they would otherwise queue on at every request. A set publishes
// a new copy and keeps the old ones, which a reader may still be copying; a
// process sets its limits a few times at most.
const WorkLimits kDefaultLimits;
ThreadMutex g_writers;
std::deque<WorkLimits> g_published VESK_GUARDED_BY(g_writers);  // a deque never moves what it holds
std::atomic<const WorkLimits*> g_current{&kDefaultLimits};

}  // namespace

WorkLimits WorkLimits::from_config(const ConfigService& config) {
  WorkLimits limits;
  limits.per_request = positive(config, "VESK_FANOUT_PER_REQUEST", limits.per_request);
  limits.per_credential = positive(config, "VESK_FANOUT_PER_CREDENTIAL", limits.per_credential);
  limits.retry_wait_limit = std::chrono::seconds(
      positive(config, "VESK_RETRY_WAIT_LIMIT_SECONDS", static_cast<std::size_t>(limits.retry_wait_limit.count())));
  limits.retry_attempts =
      static_cast<int>(positive(config, "VESK_RETRY_ATTEMPTS", static_cast<std::size_t>(limits.retry_attempts)));
  limits.request_timeout = std::chrono::seconds(
      positive(config, "VESK_REQUEST_TIMEOUT_SECONDS", static_cast<std::size_t>(limits.request_timeout.count())));
  limits.task_timeout = std::chrono::seconds(
      positive(config, "VESK_TASK_TIMEOUT_SECONDS", static_cast<std::size_t>(limits.task_timeout.count())));
  limits.max_items = positive(config, "VESK_MAX_ITEMS_PER_WALK", limits.max_items);
  limits.max_counted_bytes = positive(config, "VESK_MAX_BYTES_PER_COUNTING_WALK", limits.max_counted_bytes);
  return limits;
}

WorkLimits work_limits() { return *g_current.load(std::memory_order_acquire); }

void set_work_limits(const WorkLimits& limits) {
  std::lock_guard lock(g_writers);
  g_published.push_back(limits);
  g_current.store(&g_published.back(), std::memory_order_release);
}

void refuse_over_cap(const std::string& what, std::size_t count, std::size_t cap, const std::string& setting) {
  throw WorkRefused("One request may cover at most " + std::to_string(cap) + " " + what + " (" + setting +
                        "); this one covers " + std::to_string(count),
                    StopReason::over_cap);
}

void check_cap(const std::string& what, std::size_t count, std::size_t cap, const std::string& setting) {
  if (count > cap) refuse_over_cap(what, count, cap, setting);
}

}  // namespace vesk::host::runtime
