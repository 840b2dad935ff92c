#include "host/runtime/executor.hpp"
#include "host/runtime/allocator.hpp"
#include "host/runtime/rate_gate.hpp"

#include "host/logging.hpp"

#include <chrono>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vesk::host::runtime {

namespace {

thread_local const Executor* current_executor = nullptr;
// The executor whose share this carrier runs a handler of: what that
// handler queues, the carrier itself looks at right after.
thread_local const Executor* in_share_handler_of = nullptr;
// The job such a handler handed to its carrier (try_run_after_handler),
// started by that carrier once the handler returns.
thread_local std::function<void()> job_after_handler;
// Whether this carrier (or the watch thread) ran work since its allocator
// cache last went back: one that did gives it back once it has had nothing
// to do for kTrimAfter.
thread_local bool cache_used = false;
// When a carrier last said it found no stack for a fiber.
RateGate no_stack_logged{std::chrono::seconds(10)};

// share.run_ready(wait): whether a handler ran. A failure escaping a
// handler is logged, never let out into the carrier's loop.
bool run_one_ready(SocketShare& share, bool wait) {
  try {
    return share.run_ready(wait);
  } catch (const std::exception& e) {
    logger("queue")->error("socket events: {}", e.what());
    return true;  // a handler ran, and failed
  }
}

// share.run_ready_within(most), failures as in run_one_ready.
bool run_ready_within(SocketShare& share, std::chrono::milliseconds most) {
  try {
    return share.run_ready_within(most);
  } catch (const std::exception& e) {
    logger("queue")->error("socket events: {}", e.what());
    return true;
  }
}

// Runs up to `most` handlers already ready, waiting for none; how many ran.
int run_waiting(SocketShare& share, int most) {
  int ran = 0;
  while (ran < most && run_one_ready(share, false)) ++ran;
  return ran;
}

void log_no_stack(const std::exception& e) {
  if (!no_stack_logged.due()) return;
  logger("queue")->warn("no stack for another fiber ({}): queued jobs run on their carrier thread", e.what());
}

// How long an idle carrier watches the queue, or a socket share, before it sleeps. Putting a thread
// to sleep and waking it again costs far more than a short request, and the
// next request of a busy server is usually this close; an idle server still
// stops spending CPU after this long.
constexpr std::chrono::microseconds kSpinTime{50};
// At most this many carriers spin at once (fewer on small machines), so the
// spinning never takes the cores the busy carriers need.
constexpr std::size_t kMaxSpinners = 2;
// Fibers kept for later jobs once theirs returned: starting a job on a kept
// fiber costs no stack mapping. Mapping and unmapping stacks by the thousand in
// a burst of requests stalls every thread of the process on the address
// space, so a burst keeps what it made until the carriers have had nothing to
// do for kTrimAfter; then they give back what is beyond kIdleSpareFibers, a
// batch at a time, and the pages the kept ones' jobs touched. Each fiber kept
// idle still holds its mapping's record and the pages its entry frames wait in:
// with a thousand kept, a burst of SQL calls from 10 000 connections left
// 5 to 8 MiB held for good, so an idle server keeps a few per carrier. After
// the same second of nothing to do, a carrier that ran work gives back the
// blocks its allocator cache kept too (host/runtime/allocator.hpp).
constexpr std::size_t kMaxSpareFibers = 16384;
constexpr std::size_t kIdleSpareFibers = 128;
constexpr std::size_t kTrimBatch = 64;
constexpr std::chrono::seconds kTrimAfter{1};
// While every carrier has jobs and fibers to run, a socket share no carrier runs is
// still run between them this often, so sockets are never left unread for
// long on a busy server. A look every few dozen turns of a carrier's loop.
constexpr std::chrono::milliseconds kShareOverdue{1};
constexpr unsigned kOverdueLookTurns = 32;
// The watch thread stops looking once no share was left to it, and no
// carrier asked it to look, for this long.
constexpr std::chrono::milliseconds kWatchQuietAfter{100};
// Handlers the watch thread runs at one look before it gives the share back.
constexpr int kWatchBatch = 256;
// Ready events a carrier reads at once when no other carrier is watching for
// its share.
constexpr int kDrainBatch = 32;
constexpr unsigned kDrainPauseAfterNone = 15;

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Tries at the queue's lock before a taker waits for it in the kernel. The
// lock is held for a few dozen instructions at a time, by the carriers and
// the threads that post to it: going to sleep on it and being woken costs a
// system call each, far more than waiting out the holder, and under load
// those calls were most of the executor's own cost.
constexpr int kLockTries = 8;

}  // namespace

Executor::Executor(std::size_t threads, std::size_t capacity)
    : capacity_(capacity == 0 ? 64 * std::max<std::size_t>(threads, 1) : capacity),
      max_spinners_(std::min<std::size_t>(kMaxSpinners, std::max(1u, std::thread::hardware_concurrency() / 4))),
      spares_(kMaxSpareFibers) {
  if (threads == 0) throw std::invalid_argument("Executor needs at least one thread");
  queue_.resize(capacity_);
  idle_.reserve(threads);
  wake_reasons_.resize(threads);
  sleepers_.reserve(threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    sleepers_.push_back(std::make_unique<Sleeper>());
    sleepers_.back()->index = i;
    threads_.emplace_back([this, self = sleepers_.back().get()] { work(*self); });
  }
}

Executor::~Executor() {
  std::vector<Sleeper*> woken;
  {
    QueueLock lock(mutex_);
    stopping_ = true;
    visible_stopping_.store(true);
    for (ShareEntry& entry : used_share_entries()) {
      int free = ShareEntry::free;
      if (entry.state.compare_exchange_strong(free, ShareEntry::empty)) {
        free_shares_.fetch_sub(1);
      } else if (entry.state.load() == ShareEntry::busy) {
        entry.share.load()->interrupt();
      }
    }
    for (Sleeper* sleeper : idle_) wake_reasons_[sleeper->index] = {.signaled = true};
    woken.swap(idle_);
    visible_idle_.store(0, std::memory_order_relaxed);
  }
  for (Sleeper* sleeper : woken) sleeper->wake.notify_one();
  watch_wake_.notify_all();
  for (auto& thread : threads_) thread.join();
  if (watch_.joinable()) watch_.join();
}

Executor::QueueLock::QueueLock(NativeMutex& mutex) : lock_(mutex.native(), std::defer_lock) { lock(); }

// Tries for a moment, each try after a longer pause, before sleeping on it.
void Executor::QueueLock::lock() {
  for (int attempt = 0, pauses = 1; attempt < kLockTries; ++attempt, pauses *= 2) {
    if (lock_.try_lock()) return;
    for (int i = 0; i < pauses; ++i) cpu_relax();
  }
  lock_.lock();
}

bool Executor::in_carrier_thread() const noexcept { return current_executor == this; }

Executor::Wakeup Executor::wake_for_work_locked(std::size_t looking) {
  // Spinning carriers, and woken ones not yet running, look at the queue
  // under the lock before they sleep again: work up to their number needs no
  // further wake-up call. Waking one per post regardless would wake carriers
  // that find nothing left and go straight back to sleep.
  const std::size_t lookers = spinning_ + waking_ + looking;
  if (pending_locked() <= lookers) return {};
  if (idle_.empty()) {
    // Every carrier is busy or waiting for socket events: one of the latter
    // is told to come back for jobs and fibers (a free share is no reason).
    if (jobs_waiting_locked() <= lookers) return {};
    for (ShareEntry& entry : used_share_entries()) {
      if (entry.state.load() == ShareEntry::busy && entry.waiting.load() && !entry.interrupted.exchange(true)) {
        return {.interrupt = entry.share.load()};
      }
    }
    return {};
  }
  Sleeper* wake = idle_.back();
  idle_.pop_back();
  visible_idle_.store(idle_.size(), std::memory_order_relaxed);
  wake_reasons_[wake->index] = {.signaled = true, .counted = true};
  ++waking_;
  return {.sleeper = wake};
}

Executor::Wakeup Executor::work_added_locked() {
  visible_size_.store(jobs_waiting_locked(), std::memory_order_release);
  return wake_for_work_locked(in_share_handler_of == this ? 1 : 0);
}

void Executor::wake(const Wakeup& wakeup) {
  if (wakeup.sleeper != nullptr) wakeup.sleeper->wake.notify_one();
  if (wakeup.interrupt != nullptr) wakeup.interrupt->interrupt();
}

void Executor::add_socket_share(SocketShare& share) {
  Wakeup wakeup;
  {
    QueueLock lock(mutex_);
    if (stopping_) throw std::logic_error("a socket share added to a stopping executor");
    const auto entry = std::find_if(share_entries_.begin(), share_entries_.end(), [](const ShareEntry& s) {
      return s.state.load() == ShareEntry::empty && s.share.load() == nullptr;
    });
    if (entry == share_entries_.end()) throw std::logic_error("more shares than an executor takes");
    const auto used = static_cast<std::size_t>(entry - share_entries_.begin()) + 1;
    if (used > share_entries_in_use_.load()) share_entries_in_use_.store(used, std::memory_order_release);
    entry->share.store(&share);
    entry->removing.store(false);
    free_shares_.fetch_add(1);
    entry->state.store(ShareEntry::free);
    wakeup = wake_for_work_locked(0);
    if (!watch_.joinable()) watch_ = std::thread([this] { watch(); });
  }
  wake(wakeup);
}

void Executor::watch_if_all_busy() {
  if (free_shares_.load(std::memory_order_relaxed) == 0 || visible_idle_.load(std::memory_order_relaxed) > 0 ||
      visible_spinning_.load(std::memory_order_relaxed) > 0) {
    return;
  }
  want_watch();
}

void Executor::want_watch() {
  watch_wanted_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (watching_.load(std::memory_order_relaxed)) return;
  {
    QueueLock lock(mutex_);
    if (watching_.load()) return;
    watching_.store(true);
  }
  watch_wake_.notify_all();
}

void Executor::watch() {
  QueueLock lock(mutex_);
  auto last_found = std::chrono::steady_clock::now();
  while (!stopping_) {
    if (!watching_.load()) {
      if (cache_used) {
        // Quiet enough that carriers read the sockets again: what the
        // handlers this thread ran left in its cache goes back.
        lock.unlock();
        give_back_thread_cache();
        cache_used = false;
        lock.lock();
        continue;
      }
      watch_wake_.wait(lock.native(), [&]() VESK_REQUIRES(mutex_) { return watching_.load() || stopping_; });
      last_found = std::chrono::steady_clock::now();
      continue;
    }
    watch_wake_.wait_for(lock.native(), kShareOverdue);
    if (stopping_) break;
    // A carrier asleep beside a free share went to sleep while this thread
    // had the share for a look (the carrier found it taken): it is woken to
    // wait in the share, rather than this thread looking in it every
    // millisecond, a system call each, for as long as the server stays idle.
    if (!idle_.empty() && free_shares_.load() > 0) {
      const Wakeup wakeup = wake_for_work_locked(0);
      if (wakeup.sleeper != nullptr || wakeup.interrupt != nullptr) {
        lock.unlock();
        wake(wakeup);
        lock.lock();
      }
      continue;
    }
    ShareEntry* entry = take_share(true);
    const auto now = std::chrono::steady_clock::now();
    if (entry == nullptr) {
      const std::chrono::steady_clock::time_point wanted{
          std::chrono::steady_clock::duration(watch_wanted_.load(std::memory_order_relaxed))};
      if (now - last_found > kWatchQuietAfter && now - wanted > kWatchQuietAfter) watching_.store(false);
      continue;
    }
    last_found = now;
    lock.unlock();
    // What the handlers queue goes to the carriers, as from a thread of the
    // sockets' own: this thread runs no job.
    if (run_waiting(*entry->share.load(), kWatchBatch) > 0) cache_used = true;
    give_back(*entry);
    lock.lock();
  }
}

void Executor::remove_socket_share(SocketShare& share) {
  QueueLock lock(mutex_);
  const auto used = used_share_entries();
  const auto entry = std::find_if(used.begin(), used.end(), [&](const ShareEntry& s) {
    return s.share.load() == &share && s.state.load() != ShareEntry::empty;
  });
  if (entry == used.end()) return;
  entry->removing.store(true);
  for (;;) {
    int free = ShareEntry::free;
    if (entry->state.compare_exchange_strong(free, ShareEntry::empty)) {
      free_shares_.fetch_sub(1);
      break;
    }
    if (entry->state.load() == ShareEntry::empty) break;  // its carrier gave it up as removed
    // A carrier waiting for events in it returns once told; one running a
    // handler, once that returns.
    lock.unlock();
    share.interrupt();
    lock.lock();
    if (entry->state.load() == ShareEntry::busy) share_released_.wait_for(lock.native(), std::chrono::milliseconds(10));
  }
  entry->share.store(nullptr);
  entry->removing.store(false);
}

Executor::ShareEntry* Executor::take_share(bool overdue) {
  if (free_shares_.load(std::memory_order_acquire) == 0 || visible_stopping_.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  const auto now = overdue ? std::chrono::steady_clock::now().time_since_epoch().count() : 0;
  const auto overdue_ticks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kShareOverdue).count();
  for (ShareEntry& entry : used_share_entries()) {
    if (entry.state.load(std::memory_order_relaxed) != ShareEntry::free || entry.removing.load()) continue;
    if (overdue && now - entry.last_run.load(std::memory_order_relaxed) < overdue_ticks) continue;
    int free = ShareEntry::free;
    if (!entry.state.compare_exchange_strong(free, ShareEntry::busy, std::memory_order_acquire)) continue;
    free_shares_.fetch_sub(1);
    entry.interrupted.store(false, std::memory_order_relaxed);
    return &entry;
  }
  return nullptr;
}

void Executor::give_back(ShareEntry& entry) {
  entry.waiting.store(false, std::memory_order_relaxed);
  entry.last_run.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (entry.removing.load() || visible_stopping_.load()) {
    entry.state.store(ShareEntry::empty, std::memory_order_release);
    QueueLock lock(mutex_);
    share_released_.notify_all();
    return;
  }
  // Counted before it can be taken, so the count never falls below the truth.
  free_shares_.fetch_add(1);
  entry.state.store(ShareEntry::free, std::memory_order_release);
}

// The analysis cannot follow a held guard handed in by reference and let go
// and taken again here; the callers are checked to hold mutex_, and it is
// held again on return.
void Executor::run_share(ShareEntry& entry, bool wait, QueueLock& lock) VESK_NO_THREAD_SAFETY_ANALYSIS {
  entry.waiting.store(wait, std::memory_order_relaxed);
  lock.unlock();
  in_share_handler_of = this;
  SocketShare& share = *entry.share.load(std::memory_order_relaxed);
  const bool ran = wait ? poll_then_wait(entry) : run_one_ready(share, false);
  if (ran) cache_used = true;
  if (ran && job_after_handler && visible_spinning_.load(std::memory_order_relaxed) == 0) {
    // No carrier is watching for the share: handing it over would cost a
    // wake-up before the next ready event is read. This carrier reads the
    // events already waiting instead, their jobs queued for the others.
    // A look that finds none costs a system call, so after one such look
    // the next few handlers skip it: a quiet server's requests come one at
    // a time.
    if (entry.drain_pause > 0) {
      --entry.drain_pause;
    } else if (run_waiting(share, kDrainBatch) == 0) {
      entry.drain_pause = kDrainPauseAfterNone;
    }
  }
  in_share_handler_of = nullptr;
  give_back(entry);
  if (!job_after_handler) {
    lock.lock();
    return;
  }
  // The handler queued a job on this carrier: it starts here. A carrier
  // spinning takes the share up meanwhile; none is woken for it, since a
  // wake-up would cost this request more than most routes take, and this
  // carrier comes back to the share when the route returns or first waits.
  // A route that computes for long is covered by the watch thread, which
  // reads a socket share left alone for a millisecond.
  std::function<void()> job = std::move(job_after_handler);
  job_after_handler = nullptr;
  if (visible_spinning_.load(std::memory_order_relaxed) == 0 && free_shares_.load(std::memory_order_relaxed) > 0) {
    want_watch();
  }
  start_unlocked(std::move(job));
  lock.lock();
}

bool Executor::poll_then_wait(ShareEntry& entry) {
  // A connection just answered usually asks again within the time a carrier
  // spins on the queue; waiting in the kernel instead, and being woken, made
  // a lone client's round trip a fifth slower. But each look is a system
  // call: a share looks only while its events have come that soon, and one
  // look that ends empty-handed stops it until they do again. Spinning
  // carriers are capped as on the queue, so the looks never take the cores
  // busy carriers need.
  SocketShare& share = *entry.share.load(std::memory_order_relaxed);
  const auto began = std::chrono::steady_clock::now();
  if (entry.events_come_soon) {
    if (share_spinners_.fetch_add(1, std::memory_order_relaxed) < max_spinners_) {
      const auto until = began + kSpinTime;
      bool ran = false;
      while (!(ran = run_one_ready(share, false)) && visible_size_.load(std::memory_order_acquire) == 0 &&
             !visible_stopping_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until) {
      }
      share_spinners_.fetch_sub(1, std::memory_order_relaxed);
      // Jobs came to wait: the carrier goes back to them rather than waiting here.
      if (ran || visible_size_.load(std::memory_order_acquire) > 0) return ran;
      entry.events_come_soon = false;
    } else {
      share_spinners_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  bool ran = false;
  if (cache_used) {
    // As on the queue: nothing for this long, and what the carrier's work
    // left in its cache goes back; it waits on in the share once it has.
    ran = run_ready_within(share, kTrimAfter);
    if (!ran) {
      give_back_thread_cache();
      cache_used = false;
      return false;
    }
  } else {
    ran = run_one_ready(share, true);
  }
  if (ran && std::chrono::steady_clock::now() - began < kSpinTime) entry.events_come_soon = true;
  return ran;
}

void Executor::start_unlocked(std::function<void()>&& job) {
  active_.fetch_add(1);
  start_counted(std::move(job));
}

void Executor::start_counted(std::function<void()>&& job) {
  try {
    start_here(std::move(job));  // leaves `job` as it was when no fiber could be made
    return;
  } catch (const std::exception& e) {
    log_no_stack(e);
  }
  detail::run_without_fiber(job);
  job_over();
}

bool Executor::try_run_after_handler(std::function<void()> job) {
  if (in_share_handler_of == this && !job_after_handler && visible_size_.load(std::memory_order_relaxed) == 0 &&
      !visible_stopping_.load(std::memory_order_relaxed)) {
    job_after_handler = std::move(job);
    return true;
  }
  return try_post(std::move(job));
}

bool Executor::try_post(std::function<void()>&& job) {
  Wakeup wakeup;
  {
    QueueLock lock(mutex_);
    if (stopping_ || size_ == capacity_) return false;
    queue_[(head_ + size_) % capacity_] = std::move(job);
    ++size_;
    ++jobs_added_;
    wakeup = work_added_locked();
  }
  wake(wakeup);
  return true;
}

void Executor::ready(detail::Fiber& fiber) {
  Wakeup wakeup;
  {
    QueueLock lock(mutex_);
    ready_.push_back(&fiber);
    ++ready_added_;
    wakeup = work_added_locked();
  }
  wake(wakeup);
}

void Executor::yielded(detail::Fiber& fiber) {
  Wakeup wakeup;
  {
    QueueLock lock(mutex_);
    yielded_.push_back({&fiber, ready_added_, jobs_added_});
    wakeup = work_added_locked();
  }
  wake(wakeup);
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
// The analysis cannot follow a held guard handed in by reference and let go
// and taken again here; the callers are checked to hold mutex_, and it is
// held again on return.
void Executor::start_queued(std::function<void()>&& job, QueueLock& lock) VESK_NO_THREAD_SAFETY_ANALYSIS {
  active_.fetch_add(1);
  lock.unlock();
  watch_if_all_busy();
  start_counted(std::move(job));
  lock.lock();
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
  visible_size_.store(jobs_waiting_locked(), std::memory_order_relaxed);
  return job;
}

void Executor::spin_for_work() const {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (visible_size_.load(std::memory_order_acquire) > 0 || free_shares_.load(std::memory_order_relaxed) > 0 ||
          visible_stopping_.load(std::memory_order_relaxed)) {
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
  // Carriers that slept while the last fibers waited may leave now.
  std::vector<Sleeper*> woken;
  {
    QueueLock lock(mutex_);
    for (Sleeper* sleeper : idle_) wake_reasons_[sleeper->index] = {.signaled = true};
    woken.swap(idle_);
    visible_idle_.store(0, std::memory_order_relaxed);
  }
  for (Sleeper* sleeper : woken) sleeper->wake.notify_one();
}

// The analysis cannot follow a held guard handed in by reference and let go
// and taken again here; the callers are checked to hold mutex_, and it is
// held again on return.
void Executor::trim_spares(QueueLock& lock) VESK_NO_THREAD_SAFETY_ANALYSIS {
  lock.unlock();
  for (detail::Fiber* fiber : spares_.take_beyond(kIdleSpareFibers, kTrimBatch)) detail::delete_fiber(fiber);
  if (spares_.kept_since_release()) spares_.release_stacks();
  // Last, with what freeing the fibers put in it.
  give_back_thread_cache();
  cache_used = false;
  lock.lock();
}

void Executor::work(Sleeper& self) {
  current_executor = this;
  QueueLock lock(mutex_);
  unsigned turns = 0;
  for (;;) {
    if (++turns % kOverdueLookTurns == 0 && jobs_waiting_locked() > 0) {
      if (ShareEntry* entry = take_share(true)) {
        run_share(*entry, false, lock);
        continue;
      }
    }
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
      visible_size_.store(jobs_waiting_locked(), std::memory_order_relaxed);
      lock.unlock();
      watch_if_all_busy();
      cache_used = true;
      if (detail::resume(*fiber)) retire(fiber);
      lock.lock();
      continue;
    }
    if (size_ > 0) {
      cache_used = true;
      start_queued(take_locked(), lock);
      continue;
    }
    if (stopping_ && active_ == 0) return;
    // Nothing queued: wait for socket events in a socket share no one runs.
    if (ShareEntry* entry = take_share(false)) {
      run_share(*entry, true, lock);
      continue;
    }
    if (spinning_ < max_spinners_ && !stopping_) {
      ++spinning_;
      visible_spinning_.store(spinning_, std::memory_order_relaxed);
      lock.unlock();
      spin_for_work();
      lock.lock();
      --spinning_;
      visible_spinning_.store(spinning_, std::memory_order_relaxed);
      if (pending_locked() > 0 || (stopping_ && active_ == 0)) continue;
    }
    wake_reasons_[self.index] = {};
    idle_.push_back(&self);
    visible_idle_.store(idle_.size(), std::memory_order_relaxed);
    const auto woken = [&]() VESK_REQUIRES(mutex_) { return wake_reasons_[self.index].signaled; };
    if (cache_used || spares_.size() > kIdleSpareFibers || spares_.kept_since_release()) {
      if (!self.wake.wait_for(lock.native(), kTrimAfter, woken)) {
        // Nothing to do for this long: the burst that made the spares is over.
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        visible_idle_.store(idle_.size(), std::memory_order_relaxed);
        trim_spares(lock);
        continue;
      }
    } else {
      self.wake.wait(lock.native(), woken);
    }
    if (wake_reasons_[self.index].counted) --waking_;
  }
}

}  // namespace vesk::host::runtime
