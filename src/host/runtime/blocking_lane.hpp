#pragma once
// One kind of blocking work (store statements, SQL plugin statements, sandbox
// runs, conversions) on threads of its own, so that slow work of one kind never
// makes another kind wait for a thread. A lane that refuses when full admits
// at most `threads` jobs at once (each one has a thread at once) and turns
// the next caller away (StopReason::lane_full); a lane that never refuses lets jobs
// beyond its threads wait for one.
//
// A lane whose threads keys take in turns (the SQL lane: one key's slow
// statements must not shut every other key out) lets jobs beyond its threads
// wait too, and a thread that comes free takes the waiting job whose key runs
// fewest jobs of the lane now, then whose user does, then the one that came
// first: a key alone may hold every thread, and gives them up one by one as
// others come. Past them a reserve (CountedPermits::reserve_of the threads)
// starts the jobs of keys with fewer than their share of the threads
// running and waiting, so another key's long jobs never keep such a key
// waiting for them to end. A key may have as many jobs waiting as the lane has threads;
// one more is refused at once (lane_full), and so is a job still waiting when
// its requester's time runs out: it never ran, and may be asked again.

#include "host/runtime/blocking.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/native_mutex.hpp"
#include "host/runtime/rate_gate.hpp"
#include "host/runtime/thread_safety.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::host::runtime {

class BlockingLane {
 public:
  // Starts a thread that runs `body`, or throws when no thread can start.
  using ThreadStarter = std::function<void(std::function<void()> body)>;
  enum class WhenFull { refuse, wait, take_turns };

  // `what` names the work in the busy answer and the log ("SQL statements").
  BlockingLane(std::string name, std::string what, std::size_t threads, WhenFull when_full,
               ThreadStarter start_thread = {});
  // Waits for the lane's threads to leave; jobs must have returned.
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  // Runs `job` on a thread of this lane and waits (as a fiber waits) until it
  // returned; its exception is rethrown here. WorkRefused (lane_full) when the
  // lane refuses; the thread starter's error when no thread could take the
  // job (the job then never runs). The job runs in the caller's context
  // (current_context() inside it answers that one); a requester that hangs
  // up or runs out of time while the job still waits for a thread takes it
  // out of the queue, and the job never runs (RequesterStopped).
  void run(const std::function<void()>& job);

  // The most threads (and, for a refusing lane, jobs at once). Jobs already
  // admitted keep running; a lower bound applies as they end.
  void set_threads(std::size_t threads);
  // Counts the lane's refusals (and shows its bound) in the server's list of
  // places that shed load.
  void count_refusals_at(SheddingPoint& point);
  [[nodiscard]] std::size_t threads_limit() const;
  // Jobs admitted and not yet returned (running and waiting for a thread).
  [[nodiscard]] std::size_t admitted() const;
  // Threads started (or starting) and not yet gone.
  [[nodiscard]] std::size_t threads_started() const;
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] bool takes_turns() const noexcept { return when_full_ == WhenFull::take_turns; }

 private:
  struct Pending;

  void work();
  // Waits while `mine` is queued, taking it back once its requester is gone.
  void wait_queued(Pending& mine);
  void take_back_after_failed_start(Pending& mine, std::exception_ptr error);
  // Why a job is turned away: every thread taken (or a job waited out its
  // requester's time for one), or its key has as many jobs waiting as the
  // lane has threads.
  enum class Refused { lane_full, key_waits_full };
  [[noreturn]] void refuse_full(Refused why);
  // Out of the queue: the job a free thread takes next.
  Pending* next_job() VESK_REQUIRES(mutex_);
  // A job of the queue leaves it: to run, or taken back.
  void leave_queue(const Pending& job) VESK_REQUIRES(mutex_);
  void count_running(const Pending& job, int step) VESK_REQUIRES(mutex_);
  // Counts a refusal (logged now and then); the lane's bound as a refusal
  // names it: its point's setting and the threads.
  std::string report_refusal();

  const std::string name_;
  const std::string what_;
  const WhenFull when_full_;
  const ThreadStarter start_thread_;

  mutable NativeMutex mutex_;
  std::condition_variable more_;  // with mutex_
  std::condition_variable gone_;  // with mutex_
  std::deque<Pending*> queue_ VESK_GUARDED_BY(mutex_);
  std::size_t limit_ VESK_GUARDED_BY(mutex_);
  SheddingPoint* shedding_ VESK_GUARDED_BY(mutex_) = nullptr;
  std::size_t admitted_ VESK_GUARDED_BY(mutex_) = 0;
  std::size_t threads_ VESK_GUARDED_BY(mutex_) = 0;
  std::size_t idle_ VESK_GUARDED_BY(mutex_) = 0;
  bool stopping_ VESK_GUARDED_BY(mutex_) = false;
  // Of a lane taken in turns: jobs running by key and by user bucket, and
  // waiting by key bucket; sized once, so counting never allocates.
  std::vector<std::size_t> running_by_key_ VESK_GUARDED_BY(mutex_);
  std::vector<std::size_t> running_by_user_ VESK_GUARDED_BY(mutex_);
  std::vector<std::size_t> waiting_by_key_ VESK_GUARDED_BY(mutex_);
  // A full lane is logged at most once per period, with the refusals since.
  RefusalTally refused_{std::chrono::seconds(10)};
};

// The process's lane for `lane`.
[[nodiscard]] BlockingLane& blocking_lane(Lane lane);

}  // namespace vesk::host::runtime
