#include "http/late_answer.hpp"

#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/thread_safety.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk::http {
namespace {

// How often the waiting requester looks whether it hung up, which signals nothing by itself.
constexpr std::chrono::milliseconds kHangUpPoll{50};

// Where the step leaves the service's answer for the requester, unless the
// requester stopped waiting first: then the step keeps the answer and undoes
// what it made.
struct HandOff {
  host::runtime::ThreadMutex mutex;
  bool taken VESK_GUARDED_BY(mutex) = false;      // the step left its outcome here
  bool abandoned VESK_GUARDED_BY(mutex) = false;  // the requester stopped waiting
  std::optional<Response> response VESK_GUARDED_BY(mutex);
  std::exception_ptr failure VESK_GUARDED_BY(mutex);
  host::runtime::Condition left;  // told once the outcome is here
};

// The step's own time ran out without an answer: for the requester, the
// service did not answer in time either.
[[noreturn]] void rethrow_outcome(const std::exception_ptr& failure, const std::string& not_in_time) {
  try {
    std::rethrow_exception(failure);
  } catch (const TimeoutError&) {
    throw AnswerNotAwaited(not_in_time);
  } catch (const host::runtime::RequesterStopped&) {
    throw AnswerNotAwaited(not_in_time);
  }
}

}  // namespace

Response await_answer(host::runtime::Executor& executor, std::string_view what, std::chrono::seconds within,
                      std::function<Response()> call, std::function<void(const Response&)> unwanted) {
  const std::string not_in_time = "no answer came in time while " + std::string(what);
  auto hand_off = std::make_shared<HandOff>();
  // Begun here, in the requester's context: the step counts against the
  // requester's key from now on, and a stopping process waits for it even
  // while it is queued.
  auto step = std::make_shared<const host::runtime::BegunDetachedStep>(what, within);
  (void)executor.submit([step, hand_off, call = std::move(call), unwanted = std::move(unwanted)]() mutable {
    std::optional<Response> response;
    std::exception_ptr failure;
    try {
      response = step->run(call);
    } catch (...) {
      failure = std::current_exception();
    }
    bool wanted = false;
    {
      const std::lock_guard lock(hand_off->mutex);
      if (!hand_off->abandoned) {
        wanted = true;
        hand_off->taken = true;
        hand_off->response = std::move(response);
        hand_off->failure = failure;
      }
    }
    if (wanted) {
      hand_off->left.notify_all();
    } else if (response) {
      try {
        step->run([&] { unwanted(*response); });
      } catch (...) {
        // Logged by the step.
      }
    }
    // The step is over here, not whenever the executor lets go of the job.
    step.reset();
  });

  const auto requester = host::runtime::current_requester();
  {
    std::unique_lock lock(hand_off->mutex);
    while (!hand_off->taken && !(requester && requester->stopped())) {
      auto until = std::chrono::steady_clock::time_point::max();
      if (requester) {
        until = requester->deadline().cap(std::chrono::steady_clock::now() + kHangUpPoll);
      }
      (void)hand_off->left.wait_until(lock, until);
    }
    if (hand_off->taken) {
      if (hand_off->failure) rethrow_outcome(hand_off->failure, not_in_time);
      return std::move(*hand_off->response);
    }
    hand_off->abandoned = true;
  }
  // Only the requester's stop ends the wait before the step's outcome is here.
  if (!requester || requester->stop_reason() == host::runtime::StopReason::deadline) {
    throw AnswerNotAwaited(not_in_time);
  }
  host::runtime::throw_requester_stopped(*requester);
}

}  // namespace vesk::http
