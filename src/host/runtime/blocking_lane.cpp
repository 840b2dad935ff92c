#include "host/runtime/blocking_lane.hpp"

#include "host/runtime/allocator.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_stopped.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace vesk::host::runtime {
namespace {

// How often a job queued behind a waiting lane's threads looks whether its
// requester hung up (its deadline is waited for exactly).
constexpr std::chrono::milliseconds kLookForHangUpEvery{200};

// A thread that ran a job and has had no other for this long gives back the
// blocks its allocator cache kept (host/runtime/allocator.hpp): a burst is
// over, and what it freed is no one's.
constexpr std::chrono::seconds kCacheBackAfter{1};
// A thread with no job for this long leaves, its stack and its cache's own
// room with it: the threads a burst started are no one's once it is over
// (after thousands of requests waited for the SQL lane and the store, 64
// idle threads held about 4 MiB), and one started again costs far less than
// any job that needs it.
constexpr std::chrono::seconds kLeaveAfter{10};

thread_local bool t_on_blocking_pool = false;

void start_detached(std::function<void()> body) { std::thread(std::move(body)).detach(); }

}  // namespace

struct BlockingLane::Pending {
  Pending(const std::function<void()>* job, WorkContext context)
      : job(job), context(std::move(context)), requester(this->context.requester.get()) {}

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
  // Its place among the lane's threads (of a lane with turns to take):
  // taken before it is queued, given back by the thread that ran it.
  FairQueue::Unit unit;
  // Queued with no thread free for it: set under the lane's lock before a
  // thread can take it, read by that thread once it has.
  bool behind_others = false;
  NativeMutex mutex;
  Condition finished;
  bool done VESK_GUARDED_BY(mutex) = false;
  std::exception_ptr error VESK_GUARDED_BY(mutex);
};

BlockingLane::BlockingLane(std::string name, std::string what, std::size_t threads, WhenFull when_full,
                           std::optional<ShedAt> point, ThreadStarter start_thread)
    : name_(std::move(name)),
      what_(std::move(what)),
      when_full_(when_full),
      start_thread_(start_thread ? std::move(start_thread) : ThreadStarter(start_detached)),
      limit_(std::max<std::size_t>(threads, 1)) {
  if (when_full_ == WhenFull::take_turns) {
    // A lane job waits on its caller's route fiber, whose stack and buffers
    // are held meanwhile: its owner's memory.
    turns_.emplace(FairQueue::Spec{
        .point = point.value(), .what = "threads for " + what_, .capacity = limit_, .count_waiters = true});
  }
}

BlockingLane::~BlockingLane() {
  NativeLock lock(mutex_);
  stopping_ = true;
  more_.notify_all();
  gone_.wait(lock.native(), [this]() VESK_REQUIRES(mutex_) { return threads_ == 0; });
}

void BlockingLane::run(const std::function<void()>& job) {
  Pending mine(&job, current_context());
  // Nothing starts for a requester that is already gone.
  if (mine.requester && mine.requester->stopped()) throw_requester_stopped(*mine.requester);
  if (turns_) {
    // A thread for its owner first: at once, or once it is this owner's
    // turn; refused as the queue refuses.
    mine.unit = turns_->take(current_memory_owner());
    // Its turn came as its requester left: it is not run for nobody.
    if (mine.requester && mine.requester->stopped()) throw_requester_stopped(*mine.requester);
  }
  bool start = false;
  bool behind_others = false;
  {
    NativeLock lock(mutex_);
    queue_.push_back(&mine);
    ++admitted_;
    // A job holding its unit has a thread at once, an idle one or one
    // started for it (the units bound them); a waiting lane's wait for one
    // of its threads.
    if (idle_ < queue_.size() && (turns_ || threads_ < limit_)) {
      ++threads_;
      start = true;
    }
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
      queue_.erase(it);
      --admitted_;
    }
    throw_requester_stopped(requester);
  }
}

void BlockingLane::take_back_after_failed_start(Pending& mine, std::exception_ptr error) {
  std::vector<Pending*> stranded;
  bool taken_back = false;
  {
    NativeLock lock(mutex_);
    --threads_;
    if (auto it = std::find(queue_.begin(), queue_.end(), &mine); it != queue_.end()) {
      queue_.erase(it);
      --admitted_;
      taken_back = true;
    }
    // Jobs queued while this thread was counted on have no thread left to
    // run them: their callers get the same error rather than waiting forever.
    if (threads_ == 0) {
      stranded.assign(queue_.begin(), queue_.end());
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

bool BlockingLane::surplus() const {
  // Every unit taken is a job that has or is about to have a thread.
  return threads_ > std::max(limit_, turns_ ? turns_->in_use() : 0);
}

void BlockingLane::work() {
  t_on_blocking_pool = true;
  NativeLock lock(mutex_);
  const auto more = [this]() VESK_REQUIRES(mutex_) { return !queue_.empty() || stopping_ || surplus(); };
  bool cache_used = false;
  for (;;) {
    ++idle_;
    if (cache_used && !more_.wait_for(lock.native(), kCacheBackAfter, more)) {
      // Still counted idle: a job queued meanwhile is this thread's once it looks again.
      lock.unlock();
      give_back_thread_cache();
      lock.lock();
      cache_used = false;
    }
    const bool job_came = more_.wait_for(lock.native(), kLeaveAfter, more);
    --idle_;
    // Idle this long; or a thread started for a job an idle one took, or
    // one past a lowered bound.
    if (!job_came || queue_.empty()) break;
    Pending* pending = queue_.front();
    queue_.pop_front();
    lock.unlock();
    cache_used = true;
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
    // Counted out, its unit given back and its caller woken, all before
    // this thread is idle again and under the lane's lock: a caller that
    // comes straight back finds the room its job left, and the job next in
    // turn, handed its unit now, finds this thread rather than start one.
    --admitted_;
    pending->unit.release();
    pending->finish(std::move(error));
    if (surplus()) break;
  }
  --threads_;
  gone_.notify_all();
}

void BlockingLane::set_threads(std::size_t threads) {
  NativeLock lock(mutex_);
  limit_ = std::max<std::size_t>(threads, 1);
  if (turns_) turns_->set_capacity(limit_);
  more_.notify_all();
}

std::size_t BlockingLane::threads_limit() const {
  NativeLock lock(mutex_);
  return limit_;
}

std::size_t BlockingLane::admitted() const {
  NativeLock lock(mutex_);
  return admitted_ + (turns_ ? turns_->waiting() : 0);
}

std::size_t BlockingLane::threads_started() const {
  NativeLock lock(mutex_);
  return threads_;
}

bool on_blocking_pool() noexcept { return t_on_blocking_pool; }

}  // namespace vesk::host::runtime
