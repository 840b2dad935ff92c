#include "host/runtime/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vesk::host::runtime {
namespace {

// Enough for the store's connections, Redis and a few subprocesses at once.
constexpr std::size_t kDefaultBlockingThreads = 32;

thread_local bool t_on_blocking_pool = false;

// Threads start as work arrives, up to the bound, and then stay.
class BlockingPool {
 public:
  void set_limit(std::size_t threads) {
    std::lock_guard lock(mutex_);
    limit_ = std::max<std::size_t>(threads, 1);
  }

  void post(std::function<void()> job) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (idle_ < jobs_.size() && threads_ < limit_) {
        ++threads_;
        start = true;
      }
    }
    if (start) {
      std::thread([this] { work(); }).detach();
    } else {
      more_.notify_one();
    }
  }

 private:
  void work() {
    t_on_blocking_pool = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      more_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable more_;
  std::deque<std::function<void()>> jobs_;
  std::size_t limit_ = kDefaultBlockingThreads;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

BlockingPool& pool() {
  // Never destroyed: its threads may still be finishing a job at exit.
  static BlockingPool* const made = new BlockingPool;
  return *made;
}

}  // namespace

void run_off_carrier(const std::function<void()>& job) {
  std::mutex mutex;
  Condition finished;
  bool done = false;
  pool().post([&] {
    job();
    std::lock_guard lock(mutex);
    done = true;
    // Notified under the lock: once `done` is seen the waiter may return and
    // take `finished` with it.
    finished.notify_all();
  });
  std::unique_lock lock(mutex);
  finished.wait(lock, [&] { return done; });
}

void set_blocking_threads(std::size_t threads) { pool().set_limit(threads); }

bool on_blocking_pool() noexcept { return t_on_blocking_pool; }

}  // namespace vesk::host::runtime
