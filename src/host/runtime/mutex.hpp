#pragma once
// The locks of code that may run on a fiber.
//
// A fiber that waits (an outside call, a store statement, a sleep, a Future,
// a Condition) is switched out and its carrier runs other fibers. If it still
// holds a thread-blocking lock, the fibers that want that lock block their
// carriers; once they are as many as the carriers, no carrier is left to
// resume the holder. So there are two kinds of lock:
//
// - ThreadMutex and SharedThreadMutex block the thread, as std::mutex does, and are for
//   state touched briefly with nothing below that can wait. Each thread counts
//   the ones it holds, and a fiber that is switched out while its carrier
//   counts any is a fault (see PlainLockFault below).
// - FiberMutex suspends a waiting fiber (a plain thread blocks) and may be
//   held across any wait: it is the lock for "one at a time" work such as
//   renewing a token, where the others wait for the one doing it.
//
// Take them with std::lock_guard or std::unique_lock (SharedThreadMutex also
// with std::shared_lock): those guards of them, given below, carry the marks
// that tell the thread-safety check (thread_safety.hpp) they are held, and
// what they guard is marked VESK_GUARDED_BY. std::scoped_lock compiles with
// them but carries no marks, so what it guards reads as unlocked and the
// check refuses it: take two locks with two guards. Condition waits with any
// of them.

#include "host/runtime/fiber.hpp"
#include "host/runtime/native_mutex.hpp"
#include "host/runtime/thread_safety.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

namespace vesk::host::runtime {

namespace detail {
// Out of line on purpose: a fiber may go on on another thread after a wait,
// so the count must be looked up afresh each time, never kept in a register.
void count_plain_lock(const void* mutex) noexcept;
void uncount_plain_lock(const void* mutex) noexcept;
// Called by the fiber being switched out: a fault when its carrier holds more
// plain locks than `handed_over` (those a Condition wait releases right after
// the switch).
void check_switch_out(std::size_t handed_over) noexcept;
}  // namespace detail

namespace detail {

// A standard mutex whose holders are counted for the check at fiber switches.
template <class Standard>
class CountedLock {
 public:
  CountedLock() = default;
  CountedLock(const CountedLock&) = delete;
  CountedLock& operator=(const CountedLock&) = delete;

  void lock() {
    mutex_.lock();
    count_plain_lock(this);
  }
  [[nodiscard]] bool try_lock() {
    if (!mutex_.try_lock()) return false;
    count_plain_lock(this);
    return true;
  }
  void unlock() {
    uncount_plain_lock(this);
    mutex_.unlock();
  }

 protected:
  ~CountedLock() = default;
  Standard mutex_;
};

}  // namespace detail

class VESK_CAPABILITY("mutex") ThreadMutex final : public detail::CountedLock<std::mutex> {
 public:
  void lock() VESK_ACQUIRE() { CountedLock::lock(); }
  [[nodiscard]] bool try_lock() VESK_TRY_ACQUIRE(true) { return CountedLock::try_lock(); }
  void unlock() VESK_RELEASE() { CountedLock::unlock(); }
};

class VESK_CAPABILITY("mutex") SharedThreadMutex final : public detail::CountedLock<std::shared_mutex> {
 public:
  void lock() VESK_ACQUIRE() { CountedLock::lock(); }
  [[nodiscard]] bool try_lock() VESK_TRY_ACQUIRE(true) { return CountedLock::try_lock(); }
  void unlock() VESK_RELEASE() { CountedLock::unlock(); }
  void lock_shared() VESK_ACQUIRE_SHARED() {
    mutex_.lock_shared();
    detail::count_plain_lock(this);
  }
  [[nodiscard]] bool try_lock_shared() VESK_TRY_ACQUIRE_SHARED(true) {
    if (!mutex_.try_lock_shared()) return false;
    detail::count_plain_lock(this);
    return true;
  }
  void unlock_shared() VESK_RELEASE_SHARED() {
    detail::uncount_plain_lock(this);
    mutex_.unlock_shared();
  }
};

// Held across waits; waiting for it suspends a fiber. Not recursive. Waiters
// are woken one at a time as it is released.
class VESK_CAPABILITY("mutex") FiberMutex {
 public:
  FiberMutex() = default;
  FiberMutex(const FiberMutex&) = delete;
  FiberMutex& operator=(const FiberMutex&) = delete;

  void lock() VESK_ACQUIRE();
  [[nodiscard]] bool try_lock() VESK_TRY_ACQUIRE(true);
  void unlock() VESK_RELEASE();

 private:
  NativeMutex state_;  // never held across a wait
  Condition released_;
  bool held_ VESK_GUARDED_BY(state_) = false;
};

// What happens when a fiber is switched out while its carrier holds a ThreadMutex or
// SharedThreadMutex. Builds for tests and debugging abort with a message naming the
// lock and the fiber's stack; a release build logs that once, counts it, and
// stops checking (the counts are no longer to be trusted once a fiber took a
// lock to another thread).
enum class PlainLockFault { abort, log };
[[nodiscard]] PlainLockFault plain_lock_fault_mode() noexcept;
// How many suspensions found a plain lock held since the process started.
[[nodiscard]] std::uint64_t plain_lock_faults() noexcept;
// The plain locks the calling thread holds now.
[[nodiscard]] std::size_t plain_locks_held() noexcept;

// The locks the analysis follows: what they guard is marked VESK_GUARDED_BY.
template <class M>
concept CheckedLock =
    std::is_same_v<M, ThreadMutex> || std::is_same_v<M, SharedThreadMutex> || std::is_same_v<M, FiberMutex>;

}  // namespace vesk::host::runtime

// The standard guards of the checked locks, as the standard library gives
// them, with the marks that let the analysis follow them (the standard
// library's own carry none). Only what this code uses: taking the lock at
// construction or deferring it, and releasing and retaking it around a
// Condition wait; a shared lock only of a SharedThreadMutex.
namespace std {

template <vesk::host::runtime::CheckedLock M>
class VESK_SCOPED_CAPABILITY lock_guard<M> {
 public:
  using mutex_type = M;
  explicit lock_guard(mutex_type& mutex) VESK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  lock_guard(mutex_type& mutex, adopt_lock_t) VESK_REQUIRES(mutex) : mutex_(mutex) {}
  ~lock_guard() VESK_RELEASE() { mutex_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  mutex_type& mutex_;
};

template <vesk::host::runtime::CheckedLock M>
class VESK_SCOPED_CAPABILITY unique_lock<M> {
 public:
  using mutex_type = M;
  explicit unique_lock(mutex_type& mutex) VESK_ACQUIRE(mutex) : mutex_(&mutex) {
    mutex_->lock();
    owns_ = true;
  }
  unique_lock(mutex_type& mutex, defer_lock_t) noexcept VESK_EXCLUDES(mutex) : mutex_(&mutex) {}
  ~unique_lock() VESK_RELEASE() {
    if (owns_) mutex_->unlock();
  }
  unique_lock(const unique_lock&) = delete;
  unique_lock& operator=(const unique_lock&) = delete;

  void lock() VESK_ACQUIRE() {
    mutex_->lock();
    owns_ = true;
  }
  void unlock() VESK_RELEASE() {
    mutex_->unlock();
    owns_ = false;
  }
  [[nodiscard]] bool owns_lock() const noexcept { return owns_; }
  explicit operator bool() const noexcept { return owns_; }
  [[nodiscard]] mutex_type* mutex() const noexcept { return mutex_; }

 private:
  mutex_type* mutex_;
  bool owns_ = false;
};

template <>
class VESK_SCOPED_CAPABILITY shared_lock<vesk::host::runtime::SharedThreadMutex> {
 public:
  using mutex_type = vesk::host::runtime::SharedThreadMutex;
  explicit shared_lock(mutex_type& mutex) VESK_ACQUIRE_SHARED(mutex) : mutex_(&mutex) {
    mutex_->lock_shared();
    owns_ = true;
  }
  ~shared_lock() VESK_RELEASE() {
    if (owns_) mutex_->unlock_shared();
  }
  shared_lock(const shared_lock&) = delete;
  shared_lock& operator=(const shared_lock&) = delete;

  void lock() VESK_ACQUIRE_SHARED() {
    mutex_->lock_shared();
    owns_ = true;
  }
  void unlock() VESK_RELEASE() {
    mutex_->unlock_shared();
    owns_ = false;
  }
  [[nodiscard]] bool owns_lock() const noexcept { return owns_; }
  [[nodiscard]] mutex_type* mutex() const noexcept { return mutex_; }

 private:
  mutex_type* mutex_;
  bool owns_ = false;
};

}  // namespace std
