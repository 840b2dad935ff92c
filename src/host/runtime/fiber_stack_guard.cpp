#include "host/runtime/fiber_stack_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <typeinfo>

namespace vesk::host::runtime::detail {
namespace {

// Room for the handler and for whatever handler ran before it (a sanitizer's
// reports need far more than SIGSTKSZ).
constexpr std::size_t kSignalStackBytes = 64 * 1024;

// A frame larger than the guard page may step over it, so a fault a little
// below the mapping counts as running out too.
constexpr std::size_t kBelowGuard = 64 * 1024;

struct sigaction g_previous {};

// Everything below runs inside the handler: no allocation, no locks, no stdio.
class Line {
 public:
  void text(const char* s) {
    while (*s != '\0' && used_ < sizeof buffer_) buffer_[used_++] = *s++;
  }
  void hex(std::uintptr_t value) {
    char digits[2 * sizeof value];
    std::size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    text("0x");
    while (n > 0 && used_ < sizeof buffer_) buffer_[used_++] = digits[--n];
  }
  void number(std::size_t value) {
    char digits[24];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0 && used_ < sizeof buffer_) buffer_[used_++] = digits[--n];
  }
  void write_out() {
    if (used_ == sizeof buffer_) buffer_[used_ - 1] = '\n';
    std::size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(STDERR_FILENO, buffer_ + done, used_ - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  char buffer_[1024];
  std::size_t used_ = 0;
};

bool ran_out(const FiberStack& stack, const char* address) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const auto low = reinterpret_cast<std::uintptr_t>(stack.low);
  return at < low + page && at + kBelowGuard >= low;
}

void report(const FiberStack& stack) {
  Line line;
  line.text("[fiber] fatal: the fiber with the stack at ");
  line.hex(reinterpret_cast<std::uintptr_t>(stack.low));
  line.text(" (");
  line.number(static_cast<std::size_t>(stack.high - stack.low));
  line.text(" bytes) ran out of stack");
  if (stack.job != nullptr && *stack.job) {
    // The job's type names the code that queued it (a lambda's mangled name).
    line.text(" running job ");
    line.text(stack.job->target_type().name());
  }
  line.text("; ending the process\n");
  line.write_out();
}

void on_segv(int signal, siginfo_t* info, void* context) {
  const FiberStack* stack = running_fiber_stack();
  if (stack != nullptr && ran_out(*stack, static_cast<const char*>(info->si_addr))) {
    report(*stack);
    // Back to the default action: the faulting instruction runs again on return
    // and ends the process with SIGSEGV, as it would have without this handler.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(SIGSEGV, &fallback, nullptr);
    return;
  }
  // Not a fiber's stack: whoever handled SIGSEGV before handles it.
  if ((g_previous.sa_flags & SA_SIGINFO) != 0 && g_previous.sa_sigaction != nullptr) {
    g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signal);
    return;
  }
  ::sigaction(SIGSEGV, &g_previous, nullptr);
}

void install_handler() {
  struct sigaction action {};
  action.sa_sigaction = &on_segv;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigaction(SIGSEGV, &action, &g_previous);
}

// The calling thread's alternate signal stack, given back when the thread ends.
class SignalStack {
 public:
  SignalStack() {
    stack_t current{};
    // A stack set up by someone else (a sanitizer) that is large enough stays.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
        current.ss_size >= kSignalStackBytes) {
      return;
    }
    void* memory = ::mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;  // the overflow then ends the process unexplained, as before
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kSignalStackBytes;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, kSignalStackBytes);
      return;
    }
    memory_ = memory;
  }
  ~SignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, kSignalStackBytes);
  }
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* memory_ = nullptr;
};

}  // namespace

void guard_fiber_stacks_on_this_thread() {
  thread_local bool guarded = false;
  if (guarded) return;
  guarded = true;
  static std::once_flag installed;
  std::call_once(installed, install_handler);
  thread_local SignalStack signal_stack;
}

}  // namespace vesk::host::runtime::detail
