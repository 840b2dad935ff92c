#include "host/runtime/work_context.hpp"

#include <functional>

namespace vesk::host::runtime {

WorkContext WorkContext::with_time(Deadline::Clock::duration time) const {
  const Deadline deadline = Deadline::after(time);
  if (!requester) return {Requester::operation({}, deadline), memory_key};
  return {Requester::operation([outer = requester] { return outer->hung_up(); }, deadline), memory_key};
}

WorkContext WorkContext::detached(Deadline::Clock::duration within) const {
  return {Requester::detached(Deadline::after(within)), memory_key};
}

WorkContext current_context() { return {current_requester(), current_memory_key()}; }

ContextScope::ContextScope(WorkContext context)
    : requester_(std::move(context.requester)), memory_(context.memory_key) {}

}  // namespace vesk::host::runtime
