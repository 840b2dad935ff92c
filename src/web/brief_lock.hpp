#pragma once
// A guard of a ThreadMutex that many threads take for a moment each: every
// accept and every connection's start and close take the server's lock and
// the roster's. A thread finding a standard mutex held sleeps at once, and
// its holder then pays for waking it as it lets go: under a flood of
// connections the listener and the socket shares spent more on those sleeps
// and wake-ups than on the work the locks guard. This guard tries again a
// few times, waiting a little longer each time, before it sleeps: a holder
// soon done is waited for awake, and lets go without a wake-up to pay.

#include "host/runtime/mutex.hpp"
#include "host/runtime/thread_safety.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vesk::web::http_transport {

class VESK_SCOPED_CAPABILITY BriefLock {
 public:
  // Tries 1 + 7 times, 127 pauses in all between them (a few microseconds),
  // before it waits as the mutex itself does.
  explicit BriefLock(host::runtime::ThreadMutex& mutex) VESK_ACQUIRE(mutex) : mutex_(mutex) {
    for (unsigned pauses = 1; pauses <= kMostPauses; pauses *= 2) {
      if (mutex.try_lock()) return;
      for (unsigned i = 0; i < pauses; ++i) relax();
    }
    mutex.lock();
  }
  ~BriefLock() VESK_RELEASE() { mutex_.unlock(); }
  BriefLock(const BriefLock&) = delete;
  BriefLock& operator=(const BriefLock&) = delete;

 private:
  static constexpr unsigned kMostPauses = 64;

  static void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  host::runtime::ThreadMutex& mutex_;
};

}  // namespace vesk::web::http_transport
