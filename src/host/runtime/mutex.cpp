#include "host/runtime/mutex.hpp"

#include "host/logging.hpp"

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vesk::host::runtime {

namespace {

// The plain locks this thread holds, newest last. Counting per thread is
// enough: a fiber holding none when it is switched out takes none along, and
// while it runs its locks are its carrier's.
struct HeldLocks {
  static constexpr std::size_t kNamed = 16;
  std::size_t count = 0;
  std::array<const void*, kNamed> named{};
};

thread_local HeldLocks t_held;

std::atomic<std::uint64_t> g_faults{0};
std::atomic<bool> g_checking{true};

#if defined(VESK_PLAIN_LOCK_FAULT_LOGS)
constexpr PlainLockFault kMode = PlainLockFault::log;
#else
constexpr PlainLockFault kMode = PlainLockFault::abort;
#endif

[[gnu::noinline]] HeldLocks& held() noexcept { return t_held; }

[[noreturn]] void abort_with_stack(const HeldLocks& locks, std::size_t handed_over) {
  std::fprintf(stderr,
               "fatal: a fiber is being switched out while it holds %zu thread-blocking lock(s) besides any its "
               "wait releases; fibers that want one would block their carriers. Hold a FiberMutex across waits, "
               "or release the lock before waiting. Held (runtime::ThreadMutex or SharedThreadMutex at):",
               locks.count - handed_over);
  for (std::size_t i = 0; i < std::min(locks.count, HeldLocks::kNamed); ++i) std::fprintf(stderr, " %p", locks.named[i]);
  std::fprintf(stderr, "\nThe fiber's stack (addr2line -f -C -i -e <program> <offset> names a frame):\n");
  std::array<void*, 64> frames{};
  const int depth = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  ::backtrace_symbols_fd(frames.data(), depth, 2);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

namespace detail {

void count_plain_lock(const void* mutex) noexcept {
  HeldLocks& locks = held();
  if (locks.count < HeldLocks::kNamed) locks.named[locks.count] = mutex;
  ++locks.count;
}

void uncount_plain_lock(const void* mutex) noexcept {
  HeldLocks& locks = held();
  if (locks.count == 0) return;  // taken before the fault that stopped the checks moved it
  const std::size_t kept = std::min(locks.count, HeldLocks::kNamed);
  // Locks are mostly released newest first; otherwise close the gap.
  for (std::size_t i = kept; i-- > 0;) {
    if (locks.named[i] == mutex) {
      for (std::size_t j = i; j + 1 < kept; ++j) locks.named[j] = locks.named[j + 1];
      break;
    }
  }
  --locks.count;
}

void check_switch_out(std::size_t handed_over) noexcept {
  HeldLocks& locks = held();
  if (locks.count <= handed_over || !g_checking.load(std::memory_order_relaxed)) return;
  g_faults.fetch_add(1);
  if (kMode == PlainLockFault::abort) abort_with_stack(locks, handed_over);
  if (g_checking.exchange(false)) {
    logger("runtime")->error(
        "a fiber waits while it holds {} thread-blocking lock(s); its carrier may stay blocked. "
        "Further checks are off until restart",
        locks.count - handed_over);
  }
}

}  // namespace detail

PlainLockFault plain_lock_fault_mode() noexcept { return kMode; }

std::uint64_t plain_lock_faults() noexcept { return g_faults.load(); }

std::size_t plain_locks_held() noexcept { return held().count; }

void FiberMutex::lock() {
  NativeLock lock(state_);
  while (held_) released_.wait(lock);
  held_ = true;
}

bool FiberMutex::try_lock() {
  NativeLock lock(state_);
  if (held_) return false;
  held_ = true;
  return true;
}

void FiberMutex::unlock() {
  {
    NativeLock lock(state_);
    held_ = false;
  }
  released_.notify_one();
}

}  // namespace vesk::host::runtime
