#pragma once
// One kind of blocking work (store statements, SQL plugin statements, sandbox
// runs, conversions) on threads of its own, so that slow work of one kind never
// makes another kind wait for a thread.
//
// A lane whose jobs are requests' work (the SQL lane, sandbox runs,
// conversions, the general lane) admits them through a FairQueue of its
// threads (fair_queue.hpp), the one discipline of every counted bound: a job
// takes a unit for its owner (the key and user its request was verified as,
// or its address) before it has a thread, and gives it back when it returns.
// One owner alone may hold every thread; past them the queue's reserve starts
// at once a job of an owner holding less than its share (one unit each).
// Beyond those the job waits its turn rather than being turned away (one
// key's slow work must not shut every other key out, nor make it ask again
// and again): a thread that comes free goes to the waiting owner holding
// fewest, never to a newcomer. An owner may have as many jobs waiting as the
// lane has threads; one more is refused at once (WorkRefused, permits_taken,
// naming its VESK_LANE_<NAME>_THREADS), and so is a job still waiting when
// its requester's time (or the queue's longest wait) runs out: it never ran,
// and may be asked again. One whose requester hangs up leaves the queue and
// never runs.
// A job holding its unit runs on an idle thread of the lane or on one started
// for it; threads past the bound leave once no unit taken needs them, and
// any thread once it has had no job for a while (a burst's threads are
// started again by the next one).
//
// A lane that never refuses (the store's and the spool's: the server's own
// calls, every request's key check among them, and transfers under way, which
// are no request's share of a bound) lets jobs beyond its threads wait for one
// in the order they came.

#include "host/runtime/blocking.hpp"
#include "host/runtime/fair_queue.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/native_mutex.hpp"
#include "host/runtime/thread_safety.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace vesk::host::runtime {

class BlockingLane {
 public:
  // Starts a thread that runs `body`, or throws when no thread can start.
  using ThreadStarter = std::function<void(std::function<void()> body)>;
  // Past its threads: jobs wait for one in the order they came, or owners
  // take them in turns through the lane's fair queue.
  enum class WhenFull { wait, take_turns };

  // `what` names the work in the busy answer ("SQL statements"); `point` is
  // where a lane taken in turns lists its bound and refusals (required of
  // those; a waiting lane refuses nothing).
  BlockingLane(std::string name, std::string what, std::size_t threads, WhenFull when_full,
               std::optional<ShedAt> point = std::nullopt, ThreadStarter start_thread = {});
  // Waits for the lane's threads to leave; jobs must have returned.
  ~BlockingLane();
  BlockingLane(const BlockingLane&) = delete;
  BlockingLane& operator=(const BlockingLane&) = delete;

  // Runs `job` on a thread of this lane and waits (as a fiber waits) until it
  // returned; its exception is rethrown here. WorkRefused (permits_taken)
  // when a lane taken in turns refuses it (its owner's waiting room full, or
  // its wait ran out); the thread starter's error when no thread could take
  // the job (the job then never runs). The job runs in the caller's context
  // (current_context() inside it answers that one); a requester that hangs up
  // or runs out of time while the job still waits for a thread takes it out
  // of the queue, and the job never runs (RequesterStopped, or on a lane
  // taken in turns WorkRefused for a job that waited out its time).
  void run(const std::function<void()>& job);

  // The threads kept (and, but for a waiting lane, the units of its fair
  // queue). Jobs already admitted keep running; a lower bound applies as they end.
  void set_threads(std::size_t threads);
  [[nodiscard]] std::size_t threads_limit() const;
  // Jobs admitted and not yet returned: running, and waiting for a thread or
  // for their turn.
  [[nodiscard]] std::size_t admitted() const;
  // Threads started (or starting) and not yet gone.
  [[nodiscard]] std::size_t threads_started() const;
  // Jobs waiting for their turn at the lane's units (none of a waiting lane).
  [[nodiscard]] std::size_t waiting_turn() const { return turns_ ? turns_->waiting() : 0; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] WhenFull when_full() const noexcept { return when_full_; }
  [[nodiscard]] bool takes_turns() const noexcept { return when_full_ == WhenFull::take_turns; }

 private:
  struct Pending;

  void work();
  // Waits while `mine` is queued, taking it back once its requester is gone.
  void wait_queued(Pending& mine);
  void take_back_after_failed_start(Pending& mine, std::exception_ptr error);
  // More threads than the bound and than the units taken need.
  [[nodiscard]] bool surplus() const VESK_REQUIRES(mutex_);

  const std::string name_;
  const std::string what_;
  const WhenFull when_full_;
  const ThreadStarter start_thread_;
  // The units a job takes before it has a thread (of a lane taken in turns).
  std::optional<FairQueue> turns_;

  mutable NativeMutex mutex_;
  std::condition_variable more_;  // with mutex_
  std::condition_variable gone_;  // with mutex_
  // Jobs handed to the lane, for the next free thread.
  std::deque<Pending*> queue_ VESK_GUARDED_BY(mutex_);
  std::size_t limit_ VESK_GUARDED_BY(mutex_);
  std::size_t admitted_ VESK_GUARDED_BY(mutex_) = 0;
  std::size_t threads_ VESK_GUARDED_BY(mutex_) = 0;
  std::size_t idle_ VESK_GUARDED_BY(mutex_) = 0;
  bool stopping_ VESK_GUARDED_BY(mutex_) = false;
};

// The process's lane for `lane`.
[[nodiscard]] BlockingLane& blocking_lane(Lane lane);

}  // namespace vesk::host::runtime
