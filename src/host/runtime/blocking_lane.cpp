#include "host/runtime/blocking_lane.hpp"

#include "host/logging.hpp"
#include "host/runtime/counted_permits.hpp"
#include "host/runtime/fair_share.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/work_context.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace vesk::host::runtime {
namespace {

// How often a job queued behind the lane's threads looks whether its
// requester hung up (its deadline is waited for exactly).
constexpr std::chrono::milliseconds kLookForHangUpEvery{200};

thread_local bool t_on_blocking_pool = false;

void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

// An owner's buckets in the counts of a lane taken in turns.
std::size_t key_index(MemoryOwner owner) noexcept { return owner.key % FairShare::kOwnerBuckets; }
std::size_t user_index(MemoryOwner owner) noexcept { return owner.user % FairShare::kUserBuckets; }

}  // namespace

struct BlockingLane::Pending {
  Pending(const std::function<void()>* job, WorkContext context, MemoryOwner owner)
      : job(job), context(std::move(context)), requester(this->context.requester.get()), owner(owner) {}

  // Wakes the caller; `this` belongs to the caller's frame and may be gone
  // as soon as the lock is released.
  void finish(std::exception_ptr failure) {
    NativeLock lock(mutex);
    error = std::move(failure);
    done = true;
    finished.notify_all();
  }

  const std::function<void()>* job;
  // Whom the job is for: it runs in that context, whole (the requester and
  // the memory key), and not at all once the requester is gone.
  WorkContext context;
  Requester* requester;
  // Whose turn it takes on a lane taken in turns: the key and user its
  // request was verified as (or its address).
  MemoryOwner owner;
  // Queued with no thread free for it: set under the lane's lock before a
  // thread can take it, read by that thread once it has.
  bool behind_others = false;
  NativeMutex mutex;
  Condition finished;
  bool done VESK_GUARDED_BY(mutex) = false;
  std::exception_ptr error VESK_GUARDED_BY(mutex);
};

BlockingLane::BlockingLane(std::string name, std::string what, std::size_t threads, WhenFull when_full,
                           ThreadStarter start_thread)
    : name_(std::move(name)),
      what_(std::move(what)),
      when_full_(when_full),
      start_thread_(start_thread ? std::move(start_thread) : ThreadStarter(start_detached)),
      limit_(std::max<std::size_t>(threads, 1)) {
  if (when_full_ == WhenFull::take_turns) {
    running_by_key_.assign(FairShare::kOwnerBuckets, 0);
    running_by_user_.assign(FairShare::kUserBuckets, 0);
    waiting_by_key_.assign(FairShare::kOwnerBuckets, 0);
  }
}

BlockingLane::~BlockingLane() {
  NativeLock lock(mutex_);
  stopping_ = true;
  more_.notify_all();
  gone_.wait(lock.native(), [this]() VESK_REQUIRES(mutex_) { return threads_ == 0; });
}

void BlockingLane::run(const std::function<void()>& job) {
  Pending mine(&job, current_context(), current_memory_owner());
  // Nothing starts for a requester that is already gone.
  if (mine.requester && mine.requester->stopped()) throw_requester_stopped(*mine.requester);
  bool start = false;
  bool behind_others = false;
  {
    NativeLock lock(mutex_);
    const bool full = admitted_ >= limit_;
    // Of a full lane taken in turns, a key with fewer than its share of the
    // threads running and waiting starts one more, from the reserve past
    // them: one key's long statements never keep another's first ones
    // waiting for them to end. The thread leaves once its job is done (the
    // lane is past its bound then).
    const bool from_reserve = full && when_full_ == WhenFull::take_turns &&
                              threads_ < limit_ + CountedPermits::reserve_of(limit_) &&
                              running_by_key_[key_index(mine.owner)] + waiting_by_key_[key_index(mine.owner)] <
                                  CountedPermits::share_of(limit_);
    if (full && !from_reserve &&
        (when_full_ == WhenFull::refuse ||
         (when_full_ == WhenFull::take_turns && waiting_by_key_[key_index(mine.owner)] >= limit_))) {
      lock.unlock();
      refuse_full(when_full_ == WhenFull::refuse ? Refused::lane_full : Refused::key_waits_full);
    }
    queue_.push_back(&mine);
    if (when_full_ == WhenFull::take_turns) ++waiting_by_key_[key_index(mine.owner)];
    ++admitted_;
    if (idle_ < queue_.size() && (threads_ < limit_ || from_reserve)) {
      ++threads_;
      start = true;
    }
    // No thread is free or starting for it: it waits for one to end.
    behind_others = !start && idle_ < queue_.size();
    mine.behind_others = behind_others;
  }
  if (start) {
    try {
      start_thread_([this] { work(); });
    } catch (...) {
      // Still queued, the job must not run once this frame is gone: it is
      // taken back and the caller gets the error.
      take_back_after_failed_start(mine, std::current_exception());
    }
  } else {
    more_.notify_one();
  }
  if (behind_others && mine.requester) wait_queued(mine);
  NativeLock lock(mine.mutex);
  while (!mine.done) mine.finished.wait(lock);
  if (mine.error) std::rethrow_exception(mine.error);
}

void BlockingLane::wait_queued(Pending& mine) {
  const Requester& requester = *mine.requester;
  for (;;) {
    const auto until = requester.deadline().cap(Requester::Clock::now() + kLookForHangUpEvery);
    {
      NativeLock lock(mine.mutex);
      while (!mine.done && mine.finished.wait_until(lock, until)) {
      }
      if (mine.done) return;
    }
    if (!requester.stopped()) continue;
    {
      NativeLock lock(mutex_);
      const auto it = std::find(queue_.begin(), queue_.end(), &mine);
      // Already taken by a thread, which sees the requester gone and does
      // not run it (or runs it for the requester, who then sees it end).
      if (it == queue_.end()) return;
      leave_queue(**it);
      queue_.erase(it);
      --admitted_;
    }
    // On a lane taken in turns a job that waited out its requester's time
    // never ran: the lane was full for it, as for one refused at once.
    if (when_full_ == WhenFull::take_turns && requester.stop_reason() == StopReason::deadline) {
      refuse_full(Refused::lane_full);
    }
    throw_requester_stopped(requester);
  }
}

void BlockingLane::refuse_full(Refused why) {
  const std::string bound = report_refusal();
  if (why == Refused::key_waits_full) {
    throw WorkRefused("This client key already has as many " + what_ +
                          " waiting for a thread as the lane has threads (" + bound + "); try again shortly.",
                      StopReason::lane_full);
  }
  throw WorkRefused("Too many " + what_ + " are running (" + bound + "); try again shortly.", StopReason::lane_full);
}

BlockingLane::Pending* BlockingLane::next_job() {
  auto pick = queue_.begin();
  if (when_full_ == WhenFull::take_turns) {
    // The key running fewest jobs now, then the user, then the first to come.
    const auto turn = [this](const Pending* job) VESK_REQUIRES(mutex_) {
      return std::pair{running_by_key_[key_index(job->owner)], running_by_user_[user_index(job->owner)]};
    };
    for (auto it = std::next(queue_.begin()); it != queue_.end(); ++it) {
      if (turn(*it) < turn(*pick)) pick = it;
    }
  }
  Pending* job = *pick;
  leave_queue(*job);
  queue_.erase(pick);
  return job;
}

void BlockingLane::leave_queue(const Pending& job) {
  if (when_full_ == WhenFull::take_turns) --waiting_by_key_[key_index(job.owner)];
}

void BlockingLane::count_running(const Pending& job, int step) {
  if (when_full_ != WhenFull::take_turns) return;
  running_by_key_[key_index(job.owner)] += static_cast<std::size_t>(step);
  running_by_user_[user_index(job.owner)] += static_cast<std::size_t>(step);
}

void BlockingLane::take_back_after_failed_start(Pending& mine, std::exception_ptr error) {
  std::vector<Pending*> stranded;
  bool taken_back = false;
  {
    NativeLock lock(mutex_);
    --threads_;
    if (auto it = std::find(queue_.begin(), queue_.end(), &mine); it != queue_.end()) {
      leave_queue(**it);
      queue_.erase(it);
      --admitted_;
      taken_back = true;
    }
    // Jobs queued while this thread was counted on have no thread left to
    // run them: their callers get the same error rather than waiting forever.
    if (threads_ == 0) {
      stranded.assign(queue_.begin(), queue_.end());
      for (const Pending* other : stranded) leave_queue(*other);
      queue_.clear();
      admitted_ -= stranded.size();
    }
    gone_.notify_all();
  }
  for (Pending* other : stranded) other->finish(error);
  if (taken_back) std::rethrow_exception(error);
  // Otherwise a running thread took the job before it could be taken back:
  // the caller waits for it as usual.
}

void BlockingLane::work() {
  t_on_blocking_pool = true;
  NativeLock lock(mutex_);
  // A thread started from the reserve, past the bound, runs the job it was
  // started for before it leaves.
  for (bool first = true;; first = false) {
    // A lowered bound takes effect as threads come free.
    if (threads_ > limit_ && !first) break;
    ++idle_;
    more_.wait(lock.native(),
               [this]() VESK_REQUIRES(mutex_) { return !queue_.empty() || stopping_ || threads_ > limit_; });
    --idle_;
    if (queue_.empty()) break;
    Pending* pending = next_job();
    count_running(*pending, 1);
    lock.unlock();
    std::exception_ptr error;
    try {
      // The requester left while the job queued: it is not run for nobody.
      if (pending->behind_others && pending->requester && pending->requester->stopped()) {
        throw_requester_stopped(*pending->requester);
      }
      const ContextScope scope(pending->context);
      (*pending->job)();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    // Counted out before the caller wakes, so a caller that comes straight
    // back finds the room its job left.
    --admitted_;
    count_running(*pending, -1);
    lock.unlock();
    pending->finish(std::move(error));
    lock.lock();
  }
  --threads_;
  gone_.notify_all();
}

void BlockingLane::count_refusals_at(SheddingPoint& point) {
  NativeLock lock(mutex_);
  shedding_ = &point;
  point.set_bound(limit_);
}

std::string BlockingLane::report_refusal() {
  std::size_t limit = 0;
  std::string setting;
  {
    NativeLock lock(mutex_);
    if (shedding_ != nullptr) {
      shedding_->count_refusal();
      setting = shedding_->setting();
    }
    limit = limit_;
  }
  const std::size_t refused = refused_.count();
  if (refused != 0) {
    logger("runtime")->warn("Blocking lane '{}' is full ({} {} at once): {} call(s) refused since the last report",
                            name_, limit, what_, refused);
  }
  // A lane with no point of its own (a test's) names its bound alone.
  return (setting.empty() ? "at most " : setting + " = ") + std::to_string(limit);
}

void BlockingLane::set_threads(std::size_t threads) {
  NativeLock lock(mutex_);
  limit_ = std::max<std::size_t>(threads, 1);
  if (shedding_ != nullptr) shedding_->set_bound(limit_);
  more_.notify_all();
}

std::size_t BlockingLane::threads_limit() const {
  NativeLock lock(mutex_);
  return limit_;
}

std::size_t BlockingLane::admitted() const {
  NativeLock lock(mutex_);
  return admitted_;
}

std::size_t BlockingLane::threads_started() const {
  NativeLock lock(mutex_);
  return threads_;
}

bool on_blocking_pool() noexcept { return t_on_blocking_pool; }

}  // namespace vesk::host::runtime
