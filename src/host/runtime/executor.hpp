#pragma once
// The process's one bounded executor: route functions, queued local tasks and
// every fan-out (per repository, page or URL) share it. Each job runs as a
// fiber on one of a few carrier threads; a job that waits (fiber.hpp) gives
// its carrier to the next, so waiting costs a fiber stack, not a thread.

#include "host/runtime/fiber.hpp"
#include "host/runtime/fiber_carrier.hpp"
#include "host/runtime/future.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/socket_share.hpp"
#include "host/runtime/native_mutex.hpp"
#include "host/runtime/spare_fibers.hpp"
#include "host/runtime/thread_safety.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

namespace vesk::host::runtime {

class Executor final : private detail::FiberHome {
 public:
  // `threads` carriers; at most `capacity` jobs wait to start (0: 64 per
  // thread). Started jobs that wait are not counted: they hold no thread.
  explicit Executor(std::size_t threads, std::size_t capacity = 0);
  // Runs every job already queued, lets every started one finish, then joins
  // the threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `fn` on a carrier. When the queue is full the calling thread runs it
  // instead, so a burst slows its producer down rather than growing memory or
  // deadlocking a carrier that submits to its own executor. The future's waits
  // suspend a fiber rather than its carrier. `fn` runs in no context of its
  // own on a carrier and in the caller's when run here: work that must run in
  // one (a queued task, a detached step) opens it in `fn`, the same either way.
  template <class F>
  [[nodiscard]] auto submit(F&& fn) -> Future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    Promise<R> promise;
    Future<R> result = promise.future();
    post([task, promise]() mutable { promise.run(*task); });
    return result;
  }

  // Queues `job` unless the queue is full or the executor is stopping; never
  // runs it on the calling thread, so a caller that must not block can
  // answer "busy" instead.
  [[nodiscard]] bool try_submit(std::function<void()> job) { return try_post(std::move(job)); }

  // The hand-off from a socket share's handler to its carrier: called in a
  // handler that a carrier runs, that carrier starts `job` itself as soon as
  // the handler returns, with no trip through the queue or to another
  // carrier, so a request runs where it was read. Anywhere else (the watch
  // thread, a fiber), when other work already waits, or for a second job of
  // the same handler, `job` is queued as by try_submit. Never runs it on the
  // calling thread; false when the queue is full or the executor is stopping.
  [[nodiscard]] bool try_run_after_handler(std::function<void()> job);

  [[nodiscard]] std::size_t thread_count() const noexcept { return threads_.size(); }
  // The most jobs that wait to start at once.
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
  // Carriers asleep for want of work, past watching the queue: what a test
  // waits for before it posts to an executor whose every carrier sleeps.
  [[nodiscard]] std::size_t sleeping_carriers() const noexcept {
    return visible_idle_.load(std::memory_order_relaxed);
  }

  // Whether the calling thread is one of this executor's carriers.
  [[nodiscard]] bool in_carrier_thread() const noexcept;

  // The shares one executor takes at once; add_socket_share refuses more.
  static constexpr std::size_t kMaxSocketShares = 64;
  // Idle carriers poll `share` (socket_share.hpp) until it is removed; it must
  // outlive that. remove_socket_share returns once no carrier runs it any more.
  void add_socket_share(SocketShare& share);
  void remove_socket_share(SocketShare& share);

 private:
  // Holds the queue's lock (executor.cpp says how it is taken), and gives
  // the std::condition_variables the std::unique_lock they wait with: a wait
  // lets the lock go and takes it again before it returns.
  class VESK_SCOPED_CAPABILITY QueueLock {
   public:
    explicit QueueLock(NativeMutex& mutex) VESK_ACQUIRE(mutex);
    ~QueueLock() VESK_RELEASE() {}
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
    void lock() VESK_ACQUIRE();
    void unlock() VESK_RELEASE() { lock_.unlock(); }
    [[nodiscard]] std::unique_lock<std::mutex>& native() noexcept { return lock_; }

   private:
    std::unique_lock<std::mutex> lock_;
  };

  // One per carrier, so a post wakes exactly the carrier it hands its job to.
  // Why it was woken is kept in wake_reasons_ at its index, where mutex_
  // guards it (a member of this struct could not be marked with a lock of
  // the executor's).
  struct Sleeper {
    std::condition_variable wake;
    std::size_t index = 0;
  };
  struct WakeReason {
    bool signaled = false;
    bool counted = false;  // woken for a job, counted in waking_
  };

  // A fiber whose wait has ended goes back to a carrier.
  void ready(detail::Fiber& fiber) override;
  // A fiber that yielded goes on once what was waiting before it has started.
  void yielded(detail::Fiber& fiber) override;
  // Whether the oldest yielded fiber's turn has come; mutex_ held.
  [[nodiscard]] bool yielded_turn_locked() const noexcept VESK_REQUIRES(mutex_);
  // Whom a post tells of its work, once the lock is let go: a sleeping
  // carrier to wake, or a socket share whose carrier waits for events in it.
  struct Wakeup {
    Sleeper* sleeper = nullptr;
    SocketShare* interrupt = nullptr;
  };
  // Wakes a sleeping carrier when the work waiting outnumbers the carriers
  // about to look for it (`looking`: others the caller knows will look, such
  // as itself); mutex_ held. With no carrier asleep, a socket share waiting for
  // events is told to return instead.
  Wakeup wake_for_work_locked(std::size_t looking) VESK_REQUIRES(mutex_);
  // A job or fiber was just added: mirrors the count for spinning carriers
  // and picks whom to tell (a carrier running a share's handler looks
  // itself right after); mutex_ held.
  Wakeup work_added_locked() VESK_REQUIRES(mutex_);
  // Tells whom wake_for_work_locked picked; mutex_ not held.
  static void wake(const Wakeup& wakeup);
  // Starts `job`, counted in active_ already, as a fiber (a spare one, or a
  // new one) on the calling thread and runs it until it returns or first
  // waits; mutex_ not held. Throws, the job untouched, when no fiber can be made.
  void start_here(std::function<void()>&& job);
  // start_here for a job taken from the queue, which must run even when no
  // fiber can be made; mutex_ held, released meanwhile.
  void start_queued(std::function<void()>&& job, QueueLock& lock) VESK_REQUIRES(mutex_);
  // Starts `job` (not yet counted in active_) here, on a fiber or, when no
  // fiber can be made, on this thread itself; mutex_ not held.
  void start_unlocked(std::function<void()>&& job);
  // start_unlocked for a job counted in active_ already.
  void start_counted(std::function<void()>&& job);
  // The fiber's job has returned: kept for the next job or freed; mutex_ not held.
  void retire(detail::Fiber* fiber);
  // A job counted in active_ is over (returned, or never started); mutex_ not held.
  void job_over();
  // Frees a batch of the spare fibers beyond those kept while idle; mutex_
  // held, released meanwhile.
  void trim_spares(QueueLock& lock) VESK_REQUIRES(mutex_);
  // Work waiting for a carrier: jobs, fibers, and shares no carrier runs.
  [[nodiscard]] std::size_t pending_locked() const noexcept VESK_REQUIRES(mutex_) {
    return jobs_waiting_locked() + free_shares_.load(std::memory_order_relaxed);
  }
  // Jobs and fibers waiting, without the shares.
  [[nodiscard]] std::size_t jobs_waiting_locked() const noexcept VESK_REQUIRES(mutex_) { return size_ + ready_.size() + yielded_.size(); }

  // A socket share's entry in the executor's table. Taken and given back
  // with atomics, not the queue's lock: every request passes through one,
  // and the lock is busy enough.
  struct ShareEntry {
    enum State : int { empty, free, busy };
    std::atomic<int> state{empty};
    std::atomic<SocketShare*> share{nullptr};
    std::atomic<bool> waiting{false};      // its carrier may be waiting for events in it
    std::atomic<bool> interrupted{false};  // told to return since it began
    std::atomic<bool> removing{false};     // remove_socket_share waits for it
    std::atomic<std::chrono::steady_clock::rep> last_run{0};
    // Handlers left before its carrier looks for more ready events after
    // one; touched only by the carrier that has taken it.
    unsigned drain_pause = 0;
    // Whether its last event came within a spin's time of its carrier
    // starting to wait for one; touched only by the carrier that has taken it.
    bool events_come_soon = true;
  };
  // The entries a look for a socket share walks: those up to the last ever used.
  [[nodiscard]] std::span<ShareEntry> used_share_entries() noexcept {
    return {share_entries_.data(), share_entries_in_use_.load(std::memory_order_acquire)};
  }
  // Takes a free share (with `overdue`, only one not run for a while);
  // null if none.
  ShareEntry* take_share(bool overdue);
  // Runs a taken share on this carrier (waiting for events with `wait`),
  // gives it back, and starts the job its handler queued, if any; mutex_
  // held, released meanwhile.
  void run_share(ShareEntry& entry, bool wait, QueueLock& lock) VESK_REQUIRES(mutex_);
  // Gives a taken share back; mutex_ not held.
  void give_back(ShareEntry& entry);
  // Runs one handler of a taken share, looking at it for a moment before
  // waiting for one while its events come that soon; false when jobs came
  // to wait first.
  bool poll_then_wait(ShareEntry& entry);
  // This carrier is about to run a job or fiber: when no other carrier is
  // idle to take up a free share, the watch thread starts looking; mutex_
  // not held.
  void watch_if_all_busy();
  // Has the watch thread look every kShareOverdue for a while from now; mutex_ not held.
  void want_watch();
  // The watch thread: while every carrier is busy, runs what is ready in a
  // share none of them has run for a while.
  void watch();

  void post(std::function<void()> job);
  // Leaves `job` untouched when it answers false.
  [[nodiscard]] bool try_post(std::function<void()>&& job);
  void work(Sleeper& self);
  // Moves the oldest job out; mutex_ held and the queue not empty.
  std::function<void()> take_locked() VESK_REQUIRES(mutex_);
  // Watches the queue without the lock for a short while, until a job (or
  // the stop) shows up or the time runs out; the caller looks again under
  // the lock either way.
  void spin_for_work() const;

  std::size_t capacity_;
  std::size_t max_spinners_;
  NativeMutex mutex_;
  std::vector<std::function<void()>> queue_ VESK_GUARDED_BY(mutex_);  // ring buffer of capacity_ entries
  std::size_t head_ VESK_GUARDED_BY(mutex_) = 0;
  std::size_t size_ VESK_GUARDED_BY(mutex_) = 0;
  std::deque<detail::Fiber*> ready_ VESK_GUARDED_BY(mutex_);  // fibers whose wait ended
  // A yielded fiber with the counts of ready fibers and queued jobs there
  // were when it yielded: it goes on once as many have been taken.
  struct Yielded {
    detail::Fiber* fiber;
    std::uint64_t ready_mark;
    std::uint64_t job_mark;
  };
  std::deque<Yielded> yielded_ VESK_GUARDED_BY(mutex_);
  std::uint64_t ready_added_ VESK_GUARDED_BY(mutex_) = 0;  // fibers ever put in ready_
  std::uint64_t ready_taken_ VESK_GUARDED_BY(mutex_) = 0;  // and taken from it
  std::uint64_t jobs_added_ VESK_GUARDED_BY(mutex_) = 0;   // jobs ever queued
  std::uint64_t jobs_taken_ VESK_GUARDED_BY(mutex_) = 0;   // and taken from the queue
  detail::SpareFibers spares_;          // fibers between jobs, under their own locks
  // Jobs started and not yet returned. Counted before the stop is looked at
  // and looked at after the stop is set, so a job never starts unseen by a
  // stopping carrier.
  std::atomic<std::size_t> active_{0};
  // Mirror of the pending work and stopping_ for spinning carriers, which read them without the lock.
  std::atomic<std::size_t> visible_size_{0};
  std::atomic<bool> visible_stopping_{false};
  bool stopping_ VESK_GUARDED_BY(mutex_) = false;
  std::size_t spinning_ VESK_GUARDED_BY(mutex_) = 0;  // carriers watching the queue
  std::size_t waking_ VESK_GUARDED_BY(mutex_) = 0;  // carriers woken for a job that have not yet looked
  std::vector<Sleeper*> idle_ VESK_GUARDED_BY(mutex_);  // sleeping carriers, the latest to sleep last
  std::vector<WakeReason> wake_reasons_ VESK_GUARDED_BY(mutex_);  // a carrier's at its Sleeper's index
  std::array<ShareEntry, kMaxSocketShares> share_entries_;
  std::atomic<std::size_t> share_entries_in_use_{0};  // one past the last entry ever used
  std::atomic<std::size_t> free_shares_{0};  // shares no carrier runs
  std::atomic<std::size_t> visible_spinning_{0};  // mirror of spinning_
  std::atomic<std::size_t> share_spinners_{0};   // carriers looking at a socket share before they wait on it
  std::atomic<std::size_t> visible_idle_{0};      // mirror of idle_.size()
  std::condition_variable share_released_;  // a removed share's carrier let go of it; with mutex_
  std::atomic<bool> watching_{false};         // the watch thread looks every kShareOverdue
  std::atomic<std::chrono::steady_clock::rep> watch_wanted_{0};  // when it was last asked to
  std::condition_variable watch_wake_;        // with mutex_
  std::thread watch_;                         // started with the first share
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::vector<std::thread> threads_;
};

}  // namespace vesk::host::runtime
