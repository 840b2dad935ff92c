#pragma once
// The context of a unit of work: who waits for it and until when (its
// requester: deadline, hang-up), and the client key its memory counts
// against. It is opened at the edges (the HTTP and MCP endpoints, the task
// runner) and carried whole wherever the work goes: fan-out items, lane jobs,
// child processes and detached steps all run in a copy of it, so none of them
// loses the deadline or the key on the way.
//
//   const ContextScope scope(current_context().with_time(limits.request_timeout));

#include "host/runtime/deadline.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/requester_scope.hpp"

#include <cstddef>
#include <memory>

namespace vesk::host::runtime {

struct WorkContext {
  // Null: nobody waits for the work (a task started by no request).
  std::shared_ptr<Requester> requester;
  // The key share its bytes count against (0: none).
  std::size_t memory_key = 0;

  [[nodiscard]] Deadline deadline() const noexcept { return requester ? requester->deadline() : Deadline(); }
  [[nodiscard]] bool stopped() const { return requester && requester->stopped(); }

  // The same work given `time` from now, whatever this one's deadline: it
  // still ends when this one's requester hangs up. An operation with a time
  // of its own (a code run, a task run in the process for its caller) is not
  // cut to the time of the request that carries it.
  [[nodiscard]] WorkContext with_time(Deadline::Clock::duration time) const;
  // A step of this work that must happen whatever became of it: nobody hangs
  // up on it and a stopping process does not cut it; only `within` ends it.
  // Its bytes still count against the same key.
  [[nodiscard]] WorkContext detached(Deadline::Clock::duration within) const;
};

// The context of the work running here (an empty one outside any scope).
[[nodiscard]] WorkContext current_context();

// Makes `context` the current one until destroyed (then the previous one).
// It follows the fiber that opened it from carrier to carrier; scopes end in
// the reverse order of their start, on the fiber (or thread) that began them.
class ContextScope {
 public:
  explicit ContextScope(WorkContext context);
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  RequesterScope requester_;
  MemoryKeyScope memory_;
};

}  // namespace vesk::host::runtime
