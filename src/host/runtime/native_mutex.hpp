#pragma once
// A std::mutex the thread-safety check follows (see thread_safety.hpp), for
// locks a std::condition_variable waits with. It costs what std::mutex does:
// the marks change no generated code, and, unlike ThreadMutex, its holders
// are not counted, so it is for code that never runs on a fiber with the lock
// held across a switch (the executor's own queue, a carrier's state).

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

}  // namespace vesk::host::runtime
