#pragma once
// The context of a unit of work: who waits for it and until when (its
// requester: deadline, hang-up, and the id of the request its log lines
// name), and the client key and user its memory counts against. It is opened
// once where work enters (the HTTP transport for each request, with the peer
// as requester, the request's id and the caller's address; the task runner
// for each run) and never changed where it stands: an endpoint that gives
// the request its time, a key check that verified the caller, an operation
// with a time of its own each open a narrower scope from a copy of it. It is
// carried whole wherever the work goes: fan-out items, lane jobs, child
// processes and detached steps all run in a copy of it, so none of them
// loses the deadline, the key or the request's name on the way.
//
//   const ContextScope scope(current_context().with_time(limits.request_timeout));

#include "host/runtime/deadline.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/verified_owner.hpp"

#include <cstddef>
#include <memory>

namespace vesk::host::runtime {

struct WorkContext {
  // Null: nobody waits for the work (a task started by no request).
  std::shared_ptr<Requester> requester;
  // Whose share its bytes count against (none: {0, 0}).
  MemoryOwner memory_owner;
  // Whom the request's checks verified, which outweighs `memory_owner` once
  // a check has verified someone (null: the work follows no request's checks).
  std::shared_ptr<const VerifiedOwner> verified;

  [[nodiscard]] Deadline deadline() const noexcept { return requester ? requester->deadline() : Deadline(); }
  [[nodiscard]] bool stopped() const { return requester && requester->stopped(); }
  // The request the work is done for, as log lines name it ("" for none).
  [[nodiscard]] std::string request_id() const { return requester ? requester->request_id() : std::string(); }

  // The same work given `time` from now, whatever this one's deadline: it
  // still ends when this one's requester hangs up. An operation with a time
  // of its own (a code run, a task run in the process for its caller) is not
  // cut to the time of the request that carries it.
  [[nodiscard]] WorkContext with_time(Deadline::Clock::duration time) const;
  // The same work as an operation with a time of its own (a code run, a
  // query, a task run in the process while its caller waits): `time` counts
  // from when the operation starts, and the operation never ends before the
  // request that carries it would have. One rule for the HTTP endpoint, the
  // MCP tool call and the task runner: the later of `time` from now and this
  // context's deadline (`time` from now when it has none).
  [[nodiscard]] WorkContext with_own_time(Deadline::Clock::duration time) const;
  // The same work counted against `owner` (the key and user a check
  // verified) from here on.
  [[nodiscard]] WorkContext counted_under(MemoryOwner owner) const { return {requester, owner, nullptr}; }
  // The same work, counted against whom `verified` names once a check of
  // the request verifies someone (a user's token checked partway through a
  // route moves the rest of its work to that user), without the check
  // changing the context where it stands.
  [[nodiscard]] WorkContext following(std::shared_ptr<const VerifiedOwner> verified) const {
    return {requester, memory_owner, std::move(verified)};
  }
  // A step of this work that must happen whatever became of it: nobody hangs
  // up on it and a stopping process does not cut it; only `within` ends it.
  // Its bytes still count against the same key and user.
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
  MemoryOwnerScope memory_;
  VerifiedOwnerScope verified_;
};

}  // namespace vesk::host::runtime
