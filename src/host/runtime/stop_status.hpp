#pragma once
// The status a caller gets for work that ended in an error: one per
// StopReason, and for any error the one its type carries. Statuses are this
// system's word for an outcome wherever it is told (host::VeskException
// carries one too), so an HTTP answer, an MCP tool's error and a queued
// task's recorded outcome all say the same; what an edge adds (Retry-After,
// the shape of its answer) stays with that edge (web/stop_answer.hpp).

#include "host/runtime/work_stopped.hpp"

#include <exception>

namespace vesk::host::runtime {

// hung_up 499 (nobody reads it), deadline 504, over_cap 422,
// memory_never_fits 413; what may pass shortly (shutdown, a full lane, queue
// or memory budget) 503.
[[nodiscard]] int stop_status(StopReason reason) noexcept;

// The status a caller gets for `error` wherever it is answered later (a
// task's outcome, a failure wrapped in another): a host::VeskException's
// own, stopped work's by its reason, else 500.
[[nodiscard]] int status_for(const std::exception& error) noexcept;

}  // namespace vesk::host::runtime
