// What the thread-safety check must report of the runtime's own locks: a
// member a NativeMutex or a FiberMutex guards touched without it, and state a
// carrier's condition variable waits on read outside the lock. Each line that
// must be reported ends in its mark; every other line must pass.

#include "host/runtime/fiber.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/native_mutex.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace vesk::host::runtime {

class GuardedQueue {
 public:
  void push() {
    NativeLock lock(mutex_);
    ++size_;
    changed_.notify_one();
  }

  void push_after_letting_go() {
    NativeLock lock(mutex_);
    lock.unlock();
    ++size_;  // expect: thread-safety
  }

  std::size_t size_unlocked() const { return size_; }  // expect: thread-safety

  // A thread waits with the std::mutex itself; what it waits for is read with the lock held.
  void wait_for_one() {
    NativeLock lock(mutex_);
    changed_.wait(lock.native(), [this]() VESK_REQUIRES(mutex_) { return size_ > 0; });
    --size_;
  }

  void wait_for_one_unmarked() {
    NativeLock lock(mutex_);
    changed_.wait(lock.native(), [this] { return size_ > 0; });  // expect: thread-safety
  }

  // A fiber waits with the lock a Condition lets go and takes again.
  void wait_on_fiber() {
    NativeLock lock(mutex_);
    while (size_ == 0) finished_.wait(lock);
    --size_;
  }

 private:
  mutable NativeMutex mutex_;
  std::condition_variable changed_;
  Condition finished_;
  std::size_t size_ VESK_GUARDED_BY(mutex_) = 0;
};

class RenewedToken {
 public:
  std::string token() {
    std::lock_guard lock(mutex_);
    if (!token_) token_ = "renewed";
    return *token_;
  }

  void forget() { token_.reset(); }  // expect: thread-safety

  void forget_after_letting_go() {
    std::unique_lock lock(mutex_);
    lock.unlock();
    token_.reset();  // expect: thread-safety
  }

 private:
  FiberMutex mutex_;
  std::optional<std::string> token_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::host::runtime
