#pragma once
// A fiber that runs out of stack touches the guard page below it and the
// process gets SIGSEGV. Without more, it dies with no word of why; with the
// guard below, it first says which fiber's stack ran out and what that fiber
// was running, then ends with SIGSEGV as before. Internal to the fiber engine:
// fiber.cpp records each stack and calls the thread hook.

#include <boost/context/protected_fixedsize_stack.hpp>

#include <cstddef>
#include <functional>

namespace vesk::host::runtime::detail {

// A fiber's stack mapping, its lowest page the guard, and the job it runs.
struct FiberStack {
  const char* low = nullptr;
  const char* high = nullptr;
  const std::function<void()>* job = nullptr;
};

// The stack of the fiber running on this thread, or null (defined in fiber.cpp;
// only reads a thread-local, so a signal handler may call it).
[[nodiscard]] const FiberStack* running_fiber_stack() noexcept;

// Installs the SIGSEGV handler (once per process) and gives the calling thread
// an alternate signal stack (once per thread), without which the handler
// could not run on a thread whose stack is the one used up. Cheap after the
// first call on a thread.
void guard_fiber_stacks_on_this_thread();

// Boost.Context's guarded stack, noting where it lies in `stack`.
class RecordedStack {
 public:
  RecordedStack(std::size_t bytes, FiberStack& stack) : inner_(bytes), stack_(&stack) {}

  boost::context::stack_context allocate() {
    boost::context::stack_context context = inner_.allocate();
    stack_->high = static_cast<const char*>(context.sp);
    stack_->low = stack_->high - context.size;
    return context;
  }
  void deallocate(boost::context::stack_context& context) noexcept { inner_.deallocate(context); }

 private:
  boost::context::protected_fixedsize_stack inner_;
  FiberStack* stack_;
};

}  // namespace vesk::host::runtime::detail
