#include "host/queue/executor.hpp"

#include <chrono>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vesk::host::queue {

namespace {

thread_local const Executor* current_executor = nullptr;

// How long an idle worker watches the queue before it sleeps. Putting a thread
// to sleep and waking it again costs far more than a short request, and the
// next request of a busy server is usually this close; an idle server still
// stops spending CPU after this long.
constexpr std::chrono::microseconds kSpinTime{50};
// At most this many workers spin at once (fewer on small machines), so the
// spinning never takes the cores the socket threads need.
constexpr std::size_t kMaxSpinners = 2;

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Executor::Executor(std::size_t threads, std::size_t capacity)
    : capacity_(capacity == 0 ? 64 * std::max<std::size_t>(threads, 1) : capacity),
      max_spinners_(std::min<std::size_t>(kMaxSpinners, std::max(1u, std::thread::hardware_concurrency() / 4))) {
  if (threads == 0) throw std::invalid_argument("Executor needs at least one thread");
  queue_.resize(capacity_);
  idle_.reserve(threads);
  sleepers_.reserve(threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    sleepers_.push_back(std::make_unique<Sleeper>());
    threads_.emplace_back([this, self = sleepers_.back().get()] { work(*self); });
  }
}

Executor::~Executor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    visible_stopping_.store(true);
    for (Sleeper* sleeper : idle_) sleeper->signaled = true;
    idle_.clear();
  }
  for (auto& sleeper : sleepers_) sleeper->wake.notify_one();
  for (auto& thread : threads_) thread.join();
}

bool Executor::in_worker_thread() const noexcept { return current_executor == this; }

bool Executor::try_post(std::function<void()>&& job) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || size_ == capacity_) return false;
    queue_[(head_ + size_) % capacity_] = std::move(job);
    ++size_;
    visible_size_.store(size_, std::memory_order_release);
    // Spinning workers, and woken ones not yet running, look at the queue
    // under the lock before they sleep again: jobs up to their number need no
    // further wake-up call. Waking one per post regardless would wake workers
    // that find nothing left and go straight back to sleep.
    if (size_ > spinning_ + waking_ && !idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
      wake->signaled = true;
      ++waking_;
    }
  }
  if (wake != nullptr) wake->wake.notify_one();
  return true;
}

void Executor::post(std::function<void()> job) {
  if (try_post(std::move(job))) return;
  job();
}

std::function<void()> Executor::take_locked() {
  std::function<void()> job = std::move(queue_[head_]);
  queue_[head_] = nullptr;
  head_ = (head_ + 1) % capacity_;
  --size_;
  visible_size_.store(size_, std::memory_order_relaxed);
  return job;
}

void Executor::spin_for_work() const {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (visible_size_.load(std::memory_order_acquire) > 0 || visible_stopping_.load(std::memory_order_relaxed)) {
        return;
      }
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= until) return;
  }
}

void Executor::work(Sleeper& self) {
  current_executor = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (size_ > 0) {
      std::function<void()> job = take_locked();
      lock.unlock();
      job();
      job = nullptr;  // captured state is released outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) return;
    if (spinning_ < max_spinners_) {
      ++spinning_;
      lock.unlock();
      spin_for_work();
      lock.lock();
      --spinning_;
      if (size_ > 0 || stopping_) continue;
    }
    self.signaled = false;
    idle_.push_back(&self);
    self.wake.wait(lock, [&] { return self.signaled; });
    if (!stopping_) --waking_;  // the stop wakes everyone without counting them
  }
}

}  // namespace vesk::host::queue
