#pragma once
// Calls that block their thread (database statements, Redis, subprocesses,
// PDF reading, long CPU work) stay off the carriers: from a fiber they run on
// a thread of their kind's lane while the fiber waits; on a plain thread they
// run where they are, as before. Each lane has threads of its own, so slow
// work of one kind (a long SQL statement, a sandbox run) never holds the
// threads another kind (the key checks of every request) needs.

#include "host/runtime/fiber.hpp"
#include "host/runtime/requester_scope.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace vesk::host {
class ConfigService;
}  // namespace vesk::host

namespace vesk::host::runtime {

enum class Lane {
  // The server's own store and cache (database statements, Redis): never
  // refuses; calls beyond its threads wait for one.
  store,
  // Statements of the SQL plugin on users' databases.
  sql,
  // Code interpreter sandbox runs.
  sandbox,
  // Document conversions (pandoc, PDF reading, Office documents).
  conversion,
  // Everything else (name resolution among others).
  general,
  // Reads and writes of the spool (spool.hpp): bytes waiting on slow peers.
  // Never refuses: a transfer under way is not cut for want of a thread.
  spool,
};

// Runs `job` on a thread of `lane` and waits (as a fiber waits) until it
// returned. WorkRefused (StopReason::permits_taken, naming the lane's
// setting) when the lane refuses it: of any but the store and spool lanes,
// past its owner's room of waiting jobs or its wait.
// The job runs for the calling fiber's requester (current_requester()), and
// never starts once that requester has hung up or run out of time
// (RequesterStopped).
void run_off_carrier(Lane lane, const std::function<void()>& job);

// fn(), run on `lane` where blocking holds no carrier; its result or exception is the caller's.
template <class Fn>
auto run_blocking(Lane lane, Fn&& fn) -> std::invoke_result_t<Fn&> {
  using R = std::invoke_result_t<Fn&>;
  if (!on_fiber()) {
    // Run where it is, but as on a lane never for a requester that is gone.
    stop_if_requester_left();
    return fn();
  }
  if constexpr (std::is_void_v<R>) {
    run_off_carrier(lane, [&] { fn(); });
  } else {
    std::optional<R> result;
    run_off_carrier(lane, [&] { result.emplace(fn()); });
    return std::move(*result);
  }
}

// fn() on the general lane.
template <class Fn>
auto run_blocking(Fn&& fn) -> std::invoke_result_t<Fn&> {
  return run_blocking(Lane::general, std::forward<Fn>(fn));
}

// Each lane's threads from the settings (VESK_LANE_STORE_THREADS,
// VESK_LANE_SQL_THREADS, VESK_LANE_SANDBOX_THREADS,
// VESK_LANE_CONVERSION_THREADS, VESK_LANE_GENERAL_THREADS,
// VESK_LANE_SPOOL_THREADS), once at start;
// a value that is not a positive integer fails naming the setting.
void configure_lanes(const ConfigService& config);
// The threads of `lane` (and, but for the store and spool lanes, the calls
// under way in it at once, past which its fair queue's reserve and then a
// wait for its turn).
void set_lane_threads(Lane lane, std::size_t threads);
// The threads of `lane` when its setting is not given.
[[nodiscard]] std::size_t default_lane_threads(Lane lane);
// Whether the calling thread belongs to a lane.
[[nodiscard]] bool on_blocking_pool() noexcept;

}  // namespace vesk::host::runtime
