#pragma once
// Waiting that costs a fiber, not a thread. The executor runs every job as a
// stackful fiber on a few carrier threads; the waits below suspend such a
// fiber (its carrier runs other fibers meanwhile) and block a plain thread as
// the standard ones do, so code reads the same wherever it runs.

#include "host/runtime/native_mutex.hpp"
#include "host/runtime/thread_safety.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vesk::host::runtime {

// Whether the caller runs on a fiber (and so must not block its carrier).
[[nodiscard]] bool on_fiber() noexcept;

class ThreadMutex;
class SharedThreadMutex;

// A condition variable that suspends a waiting fiber instead of its thread.
// Used like std::condition_variable_any with a lock of mutex.hpp's locks (or,
// inside this runtime, a NativeLock); notify may be called with or without the
// lock held, from any thread.
class Condition {
 public:
  Condition() = default;
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  template <class Lock>
  void wait(Lock& lock) {
    (void)wait_until(lock, std::chrono::steady_clock::time_point::max());
  }
  // False when `deadline` came first.
  template <class Lock>
  bool wait_until(Lock& lock, std::chrono::steady_clock::time_point deadline) {
    return wait_until_released(Released::of(lock), deadline);
  }

  template <class Lock, class Predicate>
  void wait(Lock& lock, Predicate done) {
    while (!done()) wait(lock);
  }
  template <class Lock, class Predicate>
  bool wait_until(Lock& lock, std::chrono::steady_clock::time_point deadline, Predicate done) {
    while (!done()) {
      if (!wait_until(lock, deadline)) return done();
    }
    return true;
  }
  template <class Lock, class Rep, class Period, class Predicate>
  bool wait_for(Lock& lock, std::chrono::duration<Rep, Period> timeout, Predicate done) {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout, std::move(done));
  }

  void notify_one();
  void notify_all();

  struct Waiter;

  // The caller's lock as a wait releases and retakes it.
  struct Released {
    void* lock;
    void (*unlock)(void*);
    void (*relock)(void*);
    // A counted plain lock: released by the carrier right after the fiber is
    // switched out, so the switch does not count it as held across the wait.
    bool plain;

    template <class Lock>
    static Released of(Lock& lock) {
      using M = typename Lock::mutex_type;
      return {&lock, &unlock_of<Lock>, &relock_of<Lock>,
              std::is_same_v<M, ThreadMutex> || std::is_same_v<M, SharedThreadMutex>};
    }

    // Each alone releases or takes the lock; the wait calls them as a pair, so
    // the caller holds its lock before and after, which the analysis cannot see.
    template <class Lock>
    static void unlock_of(void* lock) VESK_NO_THREAD_SAFETY_ANALYSIS {
      static_cast<Lock*>(lock)->unlock();
    }
    template <class Lock>
    static void relock_of(void* lock) VESK_NO_THREAD_SAFETY_ANALYSIS {
      static_cast<Lock*>(lock)->lock();
    }
  };

 private:
  bool wait_until_released(const Released& lock, std::chrono::steady_clock::time_point deadline);

  NativeMutex mutex_;
  std::vector<std::shared_ptr<Waiter>> waiters_ VESK_GUARDED_BY(mutex_);
};

// Pauses the caller: a fiber is suspended, a thread sleeps.
void sleep_for(std::chrono::steady_clock::duration pause);

// Lets the work waiting for the caller's carrier run first: a fiber goes on
// behind every fiber and job that was waiting when it yielded. On a plain
// thread it does nothing. For long CPU work; cpu_steps.hpp paces it.
void yield_carrier();

// A value that follows the running fiber from carrier to carrier (a
// thread_local would be read by whichever fiber runs next on that thread);
// on a plain thread it is the thread's own. Zero until set; a fiber starts
// every job with zero. They are few: one per process-wide use.
class FiberLocal {
 public:
  FiberLocal();
  [[nodiscard]] std::uintptr_t get() const noexcept;
  void set(std::uintptr_t value) noexcept;

 private:
  std::size_t index_;
};

// The process's event loop thread: the timers of the waits above run on it
// (outbound HTTP transfers run on the HTTP client's own loop threads, see
// http/curl_multi.cpp). Started on first use.
[[nodiscard]] boost::asio::io_context& event_loop();

}  // namespace vesk::host::runtime
