#include "host/runtime/work_context.hpp"

#include <functional>

namespace vesk::host::runtime {

WorkContext WorkContext::with_time(Deadline::Clock::duration time) const {
  const Deadline deadline = Deadline::after(time);
  if (!requester) return {Requester::operation({}, deadline), memory_owner};
  return {Requester::operation([outer = requester] { return outer->hung_up(); }, deadline), memory_owner};
}

WorkContext WorkContext::detached(Deadline::Clock::duration within) const {
  return {Requester::detached(Deadline::after(within)), memory_owner};
}

WorkContext current_context() { return {current_requester(), current_memory_owner()}; }

ContextScope::ContextScope(WorkContext context)
    : requester_(std::move(context.requester)), memory_(context.memory_owner) {}

}  // namespace vesk::host::runtime
