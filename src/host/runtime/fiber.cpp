#include "host/runtime/fiber.hpp"

#include "host/logging.hpp"
#include "host/runtime/fiber_carrier.hpp"
#include "host/runtime/fiber_stack_guard.hpp"
#include "host/runtime/mutex.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <cxxabi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <utility>

#if defined(BOOST_USE_UCONTEXT)
// Under the sanitizers fibers switch through ucontext, whose per-thread record
// Debian's Boost.Context library (built for fcontext) does not define.
namespace boost::context::detail {
fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local fiber_activation_record thread_context;
  thread_local fiber_activation_record* running = &thread_context;
  return running;
}
}  // namespace boost::context::detail
#endif

namespace vesk::host::runtime {

namespace detail {

constexpr std::size_t kFiberLocals = 6;
// Room for deep parsing and rendering; only the pages a fiber touches cost
// memory, and the guard page below turns an overflow into a crash, not
// corruption.
constexpr std::size_t kStackBytes = 256 * 1024;
// Of a fiber kept between jobs, the top of its stack stays resident when the
// rest goes back (release_stack): what it waits for its next job in.
constexpr std::size_t kKeptStackBytes = 8 * 1024;

// The C++ runtime keeps, per thread, the exceptions being handled (caught and
// not yet left) and the count of those thrown and not yet caught. A fiber that
// waits inside a catch block and goes on on another thread would leave the
// block there: its exception would be taken off that thread's list (perhaps
// another fiber's, still in use) and never off its own. So each fiber keeps
// its own share, put in the thread's place while it runs. The layout is the
// runtime's (__cxa_eh_globals of the Itanium C++ ABI).
struct ExceptionState {
  void* caught = nullptr;
  unsigned int uncaught = 0;
};

ExceptionState& thread_exception_state() noexcept {
  return *reinterpret_cast<ExceptionState*>(abi::__cxa_get_globals());
}

struct Fiber {
  explicit Fiber(FiberHome& h) : home(&h) {}
  FiberHome* home;
  boost::context::fiber context;  // the fiber's side while it is switched out
  boost::context::fiber carrier;  // the carrier's side while the fiber runs
  std::function<void()> job;
  bool job_done = false;
  bool stopping = false;
  std::array<std::uintptr_t, kFiberLocals> locals{};
  ExceptionState exceptions;  // the fiber's own while it is switched out
  FiberStack stack{.job = &job};  // where its stack lies, for the overflow report
  // A job ran since the stack's pages were last given back (release_stack).
  bool stack_touched = false;
};

}  // namespace detail

namespace {

using detail::Fiber;

// Work a carrier does right after a fiber has been switched out. A waiting
// fiber releases its locks only then, so no one can hand it to another
// carrier before its context has been saved.
struct AfterSwitch {
  void (*run)(void*) = nullptr;
  void* arg = nullptr;
};

thread_local Fiber* t_fiber = nullptr;
thread_local AfterSwitch t_after_switch;
thread_local std::array<std::uintptr_t, detail::kFiberLocals> t_thread_locals{};
std::atomic<std::size_t> g_next_local{0};

// Kept out of line: a caller must read thread_locals afresh after a switch,
// as the fiber may come back on another thread.
[[gnu::noinline]] Fiber* running_fiber() noexcept { return t_fiber; }

// `handed_over`: the plain locks `then` releases; any other held is a fault.
[[gnu::noinline]] void suspend(AfterSwitch then, std::size_t handed_over = 0) {
  detail::check_switch_out(handed_over);
  Fiber* self = t_fiber;
  t_after_switch = then;
  self->carrier = std::move(self->carrier).resume();
}

bool switch_in(Fiber& fiber) {
  detail::guard_fiber_stacks_on_this_thread();
  Fiber* const outer = t_fiber;
  t_fiber = &fiber;
  // The switch comes back on this same thread, so one look at its record serves both ways.
  detail::ExceptionState& running = detail::thread_exception_state();
  const detail::ExceptionState own = running;
  running = fiber.exceptions;
  fiber.context = std::move(fiber.context).resume();
  fiber.exceptions = running;
  running = own;
  t_fiber = outer;
  // Read before the locks go: from then on another carrier may own the fiber.
  const bool done = fiber.job_done;
  if (const AfterSwitch then = std::exchange(t_after_switch, {}); then.run != nullptr) then.run(then.arg);
  return done;
}

struct EventLoop {
  boost::asio::io_context context{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
};

}  // namespace

namespace detail {

namespace {

void run_job(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    logger("queue")->error("a job ended with an uncaught error: {}", e.what());
  } catch (...) {
    logger("queue")->error("a job ended with an uncaught error");
  }
}

}  // namespace

Fiber* new_fiber(FiberHome& home) {
  // Mapping the stack can fail (address space or map count used up).
  auto owned = std::make_unique<Fiber>(home);
  Fiber* const fiber = owned.get();
  fiber->context = boost::context::fiber(
      std::allocator_arg, RecordedStack(kStackBytes, fiber->stack),
      [fiber](boost::context::fiber&& carrier) {
        fiber->carrier = std::move(carrier);
        while (!fiber->stopping) {
          fiber->locals.fill(0);
          run_job(fiber->job);
          fiber->job = nullptr;  // its captures are released on the fiber's own stack
          fiber->job_done = true;
          fiber->carrier = std::move(fiber->carrier).resume();
        }
        return std::move(fiber->carrier);
      });
  return owned.release();
}

void delete_fiber(Fiber* fiber) {
  if (fiber == nullptr) return;
  fiber->stopping = true;
  fiber->job_done = false;
  (void)switch_in(*fiber);
  delete fiber;
}

bool start_job(Fiber& fiber, std::function<void()>&& job) {
  fiber.stack_touched = true;
  fiber.job = std::move(job);
  fiber.job_done = false;
  return switch_in(fiber);
}

bool resume(Fiber& fiber) { return switch_in(fiber); }

void release_stack(Fiber& fiber) noexcept {
  if (!fiber.stack_touched) return;
  fiber.stack_touched = false;
  // The lowest page is the guard; the top holds what the fiber waits in
  // between jobs (its entry frames), well within kKeptStackBytes.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto low = reinterpret_cast<std::uintptr_t>(fiber.stack.low) + page;
  const auto high = (reinterpret_cast<std::uintptr_t>(fiber.stack.high) - kKeptStackBytes) & ~(page - 1);
  if (high <= low) return;
  (void)::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

void run_without_fiber(std::function<void()>& job) {
  const auto own_locals = std::exchange(t_thread_locals, {});
  run_job(job);
  job = nullptr;
  t_thread_locals = own_locals;
}

}  // namespace detail

bool on_fiber() noexcept { return running_fiber() != nullptr; }

const detail::FiberStack* detail::running_fiber_stack() noexcept {
  return t_fiber != nullptr ? &t_fiber->stack : nullptr;
}

struct Condition::Waiter {
  Fiber* fiber = nullptr;  // null: a plain thread waits on `woken`
  // Set by whoever ends the wait (a notify or the deadline), exactly once.
  std::atomic<bool> claimed{false};
  bool timed_out = false;
  std::binary_semaphore woken{0};
  // The deadline's timer of a fiber's timed wait: set before any notify can
  // claim the wait, touched only on the event loop's thread.
  std::weak_ptr<boost::asio::steady_timer> deadline;
};

namespace {

void wake(Condition::Waiter& waiter) {
  if (waiter.fiber != nullptr) {
    waiter.fiber->home->ready(*waiter.fiber);
  } else {
    waiter.woken.release();
  }
}

void arm_deadline(std::chrono::steady_clock::time_point deadline, std::shared_ptr<Condition::Waiter> waiter) {
  auto timer = std::make_shared<boost::asio::steady_timer>(event_loop(), deadline);
  waiter->deadline = timer;
  timer->async_wait([timer, waiter = std::move(waiter)](const boost::system::error_code&) {
    if (waiter->claimed.exchange(true)) return;
    waiter->timed_out = true;
    wake(*waiter);
  });
}

// A timed wait ended by a notify: its timer goes now, with the waiter it
// holds, rather than at its deadline. Left armed, every wait woken early
// kept both until then: a pool's waiters, all woken each time a connection
// came back and each waiting again up to its whole deadline, left tens of
// thousands of them behind in a burst, held by no one's count.
void disarm_deadline(const Condition::Waiter& waiter) {
  std::shared_ptr<boost::asio::steady_timer> timer = waiter.deadline.lock();
  if (!timer) return;
  boost::asio::post(event_loop(), [timer = std::move(timer)] { timer->cancel(); });
}

struct Parking {
  NativeMutex* waiters_mutex;
  const Condition::Released* lock;
  std::shared_ptr<Condition::Waiter> waiter;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Lets go of the waiters' lock the suspending fiber took, which the analysis
// cannot follow from one stack to the other (suspend_parked says it is gone).
void park(void* arg) VESK_NO_THREAD_SAFETY_ANALYSIS {
  // Everything is copied off the fiber's stack before the fiber can be woken.
  auto* parking = static_cast<Parking*>(arg);
  NativeMutex* const waiters_mutex = parking->waiters_mutex;
  parking->lock->unlock(parking->lock->lock);
  if (parking->deadline) arm_deadline(*parking->deadline, parking->waiter);
  waiters_mutex->unlock();
}

// Suspends the running fiber, `waiters` held; park lets it go once the fiber
// is off its stack, so it is no longer held when this returns.
void suspend_parked([[maybe_unused]] NativeMutex& waiters, Parking& parking, std::size_t handed_over)
    VESK_RELEASE(waiters) VESK_NO_THREAD_SAFETY_ANALYSIS {
  suspend({&park, &parking}, handed_over);
}

}  // namespace

Condition::~Condition() = default;

bool Condition::wait_until_released(const Released& lock, std::chrono::steady_clock::time_point deadline) {
  const bool timed = deadline != std::chrono::steady_clock::time_point::max();
  auto waiter = std::make_shared<Waiter>();
  auto forget = [&] {
    NativeLock guard(mutex_);
    const auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
    if (it != waiters_.end()) waiters_.erase(it);
  };
  if (Fiber* fiber = running_fiber()) {
    waiter->fiber = fiber;
    mutex_.lock();
    waiters_.push_back(waiter);
    Parking parking{&mutex_, &lock, waiter, timed ? std::optional(deadline) : std::nullopt};
    suspend_parked(mutex_, parking, lock.plain ? 1 : 0);
    if (waiter->timed_out) {
      forget();
    } else if (timed) {
      disarm_deadline(*waiter);
    }
    lock.relock(lock.lock);
    return !waiter->timed_out;
  }
  {
    NativeLock guard(mutex_);
    waiters_.push_back(waiter);
  }
  lock.unlock(lock.lock);
  if (!timed) {
    waiter->woken.acquire();
  } else if (!waiter->woken.try_acquire_until(deadline)) {
    if (!waiter->claimed.exchange(true)) {
      waiter->timed_out = true;
      forget();
    } else {
      waiter->woken.acquire();  // a notify claimed it first and is about to wake us
    }
  }
  lock.relock(lock.lock);
  return !waiter->timed_out;
}

void Condition::notify_one() {
  std::shared_ptr<Waiter> chosen;
  {
    NativeLock guard(mutex_);
    while (!waiters_.empty() && !chosen) {
      std::shared_ptr<Waiter> next = std::move(waiters_.front());
      waiters_.erase(waiters_.begin());
      if (!next->claimed.exchange(true)) chosen = std::move(next);
    }
  }
  if (chosen) wake(*chosen);
}

void Condition::notify_all() {
  std::vector<std::shared_ptr<Waiter>> all;
  {
    NativeLock guard(mutex_);
    all.swap(waiters_);
  }
  for (const auto& waiter : all) {
    if (!waiter->claimed.exchange(true)) wake(*waiter);
  }
}

void sleep_for(std::chrono::steady_clock::duration pause) {
  if (!on_fiber()) {
    std::this_thread::sleep_for(pause);
    return;
  }
  NativeMutex mutex;
  Condition never;
  NativeLock lock(mutex);
  (void)never.wait_until(lock, std::chrono::steady_clock::now() + pause);
}

namespace {

void queue_behind_waiting_work(void* arg) {
  auto* fiber = static_cast<Fiber*>(arg);
  fiber->home->yielded(*fiber);
}

}  // namespace

void yield_carrier() {
  Fiber* self = running_fiber();
  if (self == nullptr) return;
  suspend({&queue_behind_waiting_work, self});
}

FiberLocal::FiberLocal() : index_(g_next_local.fetch_add(1)) {
  if (index_ >= detail::kFiberLocals) throw std::logic_error("too many fiber locals");
}

std::uintptr_t FiberLocal::get() const noexcept {
  if (Fiber* fiber = running_fiber()) return fiber->locals[index_];
  return t_thread_locals[index_];
}

void FiberLocal::set(std::uintptr_t value) noexcept {
  if (Fiber* fiber = running_fiber()) {
    fiber->locals[index_] = value;
  } else {
    t_thread_locals[index_] = value;
  }
}

boost::asio::io_context& event_loop() {
  // Never destroyed: waits may still be armed while the process exits.
  static EventLoop* const loop = [] {
    auto* made = new EventLoop;
    std::thread([made] { made->context.run(); }).detach();
    return made;
  }();
  return loop->context;
}

}  // namespace vesk::host::runtime
