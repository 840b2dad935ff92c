#pragma once
// What the process is still doing for someone: operations (a request's or a
// task's work, from the edge that opened it until it returns) and detached
// steps (detached_step.hpp). A stopping process cuts the operations and waits,
// for a bounded time, until both have ended, so the clean-up they run on
// their way out (a sandbox's kill, an upload's cancel, a running mark's
// removal) is done before it exits.

#include "host/runtime/deadline.hpp"

#include <cstddef>
#include <cstdint>

namespace vesk::host::runtime {

enum class WorkKind : std::uint8_t { operation, detached_step };

// Counted by the runtime: an operation's requester while it lives, a
// detached step while it runs.
void add_work_in_flight(WorkKind kind) noexcept;
void end_work_in_flight(WorkKind kind) noexcept;

[[nodiscard]] std::size_t work_in_flight(WorkKind kind) noexcept;

// Waits (a plain thread, never a fiber) until no work of either kind is left
// or `until` has come; true when none is left.
[[nodiscard]] bool wait_until_no_work_in_flight(Deadline until);

}  // namespace vesk::host::runtime
