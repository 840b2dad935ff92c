#include "host/runtime/work_context.hpp"

#include <functional>

namespace vesk::host::runtime {

namespace {

// `deadline` for the work of `outer`: it still ends when outer's requester
// hangs up (whose socket its waits watch), and its log lines name the same
// request.
WorkContext given_until(const WorkContext& outer, Deadline deadline) {
  if (!outer.requester) return {Requester::operation({}, deadline, {}), outer.memory_owner, outer.verified};
  // Asked through the outer requester, held here: its slot may point into
  // the state the requester lives in, which a copy of the slot alone would
  // let go while this work still watches the socket.
  std::function<DescriptorSlot()> socket_slot;
  if (outer.requester->socket_slot()) {
    socket_slot = [requester = outer.requester] { return requester->socket_slot()(); };
  }
  return {Requester::operation([requester = outer.requester] { return requester->hung_up(); }, deadline,
                               outer.requester->request_id(), outer.requester->socket(), std::move(socket_slot)),
          outer.memory_owner, outer.verified};
}

}  // namespace

WorkContext WorkContext::with_time(Deadline::Clock::duration time) const {
  return given_until(*this, Deadline::after(time));
}

WorkContext WorkContext::with_own_time(Deadline::Clock::duration time) const {
  const Deadline own = Deadline::after(time);
  return given_until(*this, deadline() ? own.later(deadline()) : own);
}

WorkContext WorkContext::detached(Deadline::Clock::duration within) const {
  return {Requester::detached(Deadline::after(within), request_id()), memory_owner, verified};
}

WorkContext current_context() { return {current_requester(), context_memory_owner(), verified_owner_here()}; }

ContextScope::ContextScope(WorkContext context)
    : requester_(std::move(context.requester)), memory_(context.memory_owner), verified_(std::move(context.verified)) {}

}  // namespace vesk::host::runtime
