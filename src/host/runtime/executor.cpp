#include "host/runtime/executor.hpp"

#include "host/logging.hpp"

#include <chrono>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vesk::host::runtime {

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
// Fibers kept for later jobs once theirs returned: starting a job on a kept
// fiber costs no stack mapping. Mapping and unmapping stacks by the thousand in
// a burst of requests stalls every thread of the process on the address
// space, so a burst keeps what it made until the workers have had nothing to
// do for kTrimAfter; then they give back what is beyond kIdleSpareFibers, a
// batch at a time.
constexpr std::size_t kMaxSpareFibers = 16384;
constexpr std::size_t kIdleSpareFibers = 1024;
constexpr std::size_t kTrimBatch = 64;
constexpr std::chrono::seconds kTrimAfter{1};

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Tries at the queue's lock before a taker waits for it in the kernel. The
// lock is held for a few dozen instructions at a time, by the carriers and
// the socket threads together: going to sleep on it and being woken costs a
// system call each, far more than waiting out the holder, and under load
// those calls were most of the executor's own cost.
constexpr int kLockTries = 8;

// Locks `lock` (not held), trying for a moment, each try after a longer
// pause, before sleeping on it.
void lock_spinning(std::unique_lock<std::mutex>& lock) {
  for (int attempt = 0, pauses = 1; attempt < kLockTries; ++attempt, pauses *= 2) {
    if (lock.try_lock()) return;
    for (int i = 0; i < pauses; ++i) cpu_relax();
  }
  lock.lock();
}

}  // namespace

Executor::Executor(std::size_t threads, std::size_t capacity)
    : capacity_(capacity == 0 ? 64 * std::max<std::size_t>(threads, 1) : capacity),
      max_spinners_(std::min<std::size_t>(kMaxSpinners, std::max(1u, std::thread::hardware_concurrency() / 4))),
      spares_(kMaxSpareFibers) {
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
  std::vector<Sleeper*> woken;
  {
    auto lock = lock_queue();
    stopping_ = true;
    visible_stopping_.store(true);
    for (Sleeper* sleeper : idle_) {
      sleeper->signaled = true;
      sleeper->counted = false;
    }
    woken.swap(idle_);
  }
  for (Sleeper* sleeper : woken) sleeper->wake.notify_one();
  for (auto& thread : threads_) thread.join();
}

std::unique_lock<std::mutex> Executor::lock_queue() {
  std::unique_lock lock(mutex_, std::defer_lock);
  lock_spinning(lock);
  return lock;
}

bool Executor::in_worker_thread() const noexcept { return current_executor == this; }

Executor::Sleeper* Executor::wake_for_work_locked() {
  // Spinning workers, and woken ones not yet running, look at the queue
  // under the lock before they sleep again: work up to their number needs no
  // further wake-up call. Waking one per post regardless would wake workers
  // that find nothing left and go straight back to sleep.
  if (pending_locked() <= spinning_ + waking_ || idle_.empty()) return nullptr;
  Sleeper* wake = idle_.back();
  idle_.pop_back();
  wake->signaled = true;
  wake->counted = true;
  ++waking_;
  return wake;
}

bool Executor::try_post(std::function<void()>&& job) {
  Sleeper* wake = nullptr;
  {
    auto lock = lock_queue();
    if (stopping_ || size_ == capacity_) return false;
    queue_[(head_ + size_) % capacity_] = std::move(job);
    ++size_;
    ++jobs_added_;
    visible_size_.store(pending_locked(), std::memory_order_release);
    wake = wake_for_work_locked();
  }
  if (wake != nullptr) wake->wake.notify_one();
  return true;
}

void Executor::ready(detail::Fiber& fiber) {
  Sleeper* wake = nullptr;
  {
    auto lock = lock_queue();
    ready_.push_back(&fiber);
    ++ready_added_;
    visible_size_.store(pending_locked(), std::memory_order_release);
    wake = wake_for_work_locked();
  }
  if (wake != nullptr) wake->wake.notify_one();
}

void Executor::yielded(detail::Fiber& fiber) {
  Sleeper* wake = nullptr;
  {
    auto lock = lock_queue();
    yielded_.push_back({&fiber, ready_added_, jobs_added_});
    visible_size_.store(pending_locked(), std::memory_order_release);
    wake = wake_for_work_locked();
  }
  if (wake != nullptr) wake->wake.notify_one();
}

bool Executor::yielded_turn_locked() const noexcept {
  // Once nothing else waits the marks are always reached.
  return !yielded_.empty() && ready_taken_ >= yielded_.front().ready_mark && jobs_taken_ >= yielded_.front().job_mark;
}

void Executor::start_here(std::function<void()>&& job) {
  detail::Fiber* fiber = spares_.take();
  if (fiber == nullptr) fiber = detail::new_fiber(*this);
  if (detail::start_job(*fiber, std::move(job))) retire(fiber);
}

// A queued job was promised a run. Mapping its fiber's stack can fail (the
// address space or the count of mappings used up); the job then runs on this
// carrier itself, whose thread its waits hold, rather than being lost with the
// process.
void Executor::start_queued(std::function<void()>&& job, std::unique_lock<std::mutex>& lock) {
  active_.fetch_add(1);
  lock.unlock();
  try {
    start_here(std::move(job));  // leaves `job` as it was when no fiber could be made
    lock_spinning(lock);
    return;
  } catch (const std::exception& e) {
    lock_spinning(lock);
    const auto now = std::chrono::steady_clock::now();
    const bool tell = now - no_stack_logged_ >= std::chrono::seconds(10);
    if (tell) no_stack_logged_ = now;
    lock.unlock();
    if (tell) logger("queue")->warn("no stack for another fiber ({}): queued jobs run on their worker thread", e.what());
  }
  detail::run_without_fiber(job);
  job_over();
  lock_spinning(lock);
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
  ++jobs_taken_;
  visible_size_.store(pending_locked(), std::memory_order_relaxed);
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

void Executor::retire(detail::Fiber* fiber) {
  if (!spares_.keep(fiber)) detail::delete_fiber(fiber);
  job_over();
}

void Executor::job_over() {
  if (active_.fetch_sub(1) != 1 || !visible_stopping_.load()) return;
  // Workers that slept while the last fibers waited may leave now.
  std::vector<Sleeper*> woken;
  {
    auto lock = lock_queue();
    for (Sleeper* sleeper : idle_) {
      sleeper->signaled = true;
      sleeper->counted = false;
    }
    woken.swap(idle_);
  }
  for (Sleeper* sleeper : woken) sleeper->wake.notify_one();
}

void Executor::trim_spares(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  for (detail::Fiber* fiber : spares_.take_beyond(kIdleSpareFibers, kTrimBatch)) detail::delete_fiber(fiber);
  lock_spinning(lock);
}

void Executor::work(Sleeper& self) {
  current_executor = this;
  auto lock = lock_queue();
  for (;;) {
    // Fibers already under way first: they hold memory and a caller waits on
    // them. One that yielded waits its turn behind what came before it.
    if (yielded_turn_locked() || !ready_.empty()) {
      detail::Fiber* fiber = nullptr;
      if (yielded_turn_locked()) {
        fiber = yielded_.front().fiber;
        yielded_.pop_front();
      } else {
        fiber = ready_.front();
        ready_.pop_front();
        ++ready_taken_;
      }
      visible_size_.store(pending_locked(), std::memory_order_relaxed);
      lock.unlock();
      if (detail::resume(*fiber)) retire(fiber);
      lock_spinning(lock);
      continue;
    }
    if (size_ > 0) {
      start_queued(take_locked(), lock);
      continue;
    }
    if (stopping_ && active_ == 0) return;
    if (spinning_ < max_spinners_ && !stopping_) {
      ++spinning_;
      lock.unlock();
      spin_for_work();
      lock_spinning(lock);
      --spinning_;
      if (pending_locked() > 0 || (stopping_ && active_ == 0)) continue;
    }
    self.signaled = false;
    self.counted = false;
    idle_.push_back(&self);
    if (spares_.size() > kIdleSpareFibers) {
      if (!self.wake.wait_for(lock, kTrimAfter, [&] { return self.signaled; })) {
        // Nothing to do for this long: the burst that made the spares is over.
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        trim_spares(lock);
        continue;
      }
    } else {
      self.wake.wait(lock, [&] { return self.signaled; });
    }
    if (self.counted) --waking_;
  }
}

}  // namespace vesk::host::runtime
