#pragma once
// What a caller sees for work the runtime stopped or turned away: the one
// place where a host::runtime::StopReason becomes an HTTP answer (its status
// from host/runtime/stop_status.hpp, Retry-After when it may pass shortly),
// used by the transport's own refusals, by a route's error and by an MCP
// tool's error.

#include "host/runtime/stop_status.hpp"
#include "host/runtime/work_stopped.hpp"
#include "web/headers.hpp"
#include "web/response.hpp"

#include <string>

namespace vesk::web {

struct StopAnswer {
  int status = 500;
  std::string detail;
  Headers headers;  // Retry-After when the same request may pass shortly

  // {"detail": detail} with the status and header fields.
  [[nodiscard]] Response to_response() const { return error_response(status, detail, headers); }
};

// hung_up 499 (nobody reads it), deadline 504, over_cap 422,
// memory_never_fits 413; what may pass shortly (shutdown, a full lane, queue
// or memory budget) 503 with Retry-After.
[[nodiscard]] StopAnswer stop_answer(host::runtime::StopReason reason, std::string detail);
[[nodiscard]] StopAnswer stop_answer(const host::runtime::WorkStopped& stopped);

// The status of any error, named here too for the edges that answer with it.
using host::runtime::status_for;

}  // namespace vesk::web
