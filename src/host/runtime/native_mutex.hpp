#pragma once
// A std::mutex the thread-safety check follows (see thread_safety.hpp), for
// locks a std::condition_variable waits with and for the runtime's own state
// that every job passes through (a Future, a Condition's waiters, the spare
// fibers). It costs what std::mutex does: the marks change no generated code,
// and, unlike ThreadMutex, its holders are not counted, so it is for code
// that never holds it across a switch of fibers (a Condition wait lets it go
// first, as it does any lock).

#include "host/runtime/thread_safety.hpp"

#include <mutex>

namespace vesk::host::runtime {

class VESK_CAPABILITY("mutex") NativeMutex {
 public:
  NativeMutex() = default;
  NativeMutex(const NativeMutex&) = delete;
  NativeMutex& operator=(const NativeMutex&) = delete;

  void lock() VESK_ACQUIRE() { mutex_.lock(); }
  [[nodiscard]] bool try_lock() VESK_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() VESK_RELEASE() { mutex_.unlock(); }

  // The std::mutex itself, for the guard a std::condition_variable waits
  // with; that guard must carry the marks of taking and letting go of this.
  [[nodiscard]] std::mutex& native() noexcept { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a NativeMutex from its construction to its destruction, as a
// std::unique_lock does, with the marks that let the analysis follow it. A
// std::condition_variable waits with native(), a Condition with the lock
// itself; either lets the lock go and takes it again before it returns.
class VESK_SCOPED_CAPABILITY NativeLock {
 public:
  using mutex_type = NativeMutex;
  explicit NativeLock(NativeMutex& mutex) VESK_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~NativeLock() VESK_RELEASE() {}
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;

  void lock() VESK_ACQUIRE() { lock_.lock(); }
  void unlock() VESK_RELEASE() { lock_.unlock(); }
  [[nodiscard]] std::unique_lock<std::mutex>& native() noexcept { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vesk::host::runtime
