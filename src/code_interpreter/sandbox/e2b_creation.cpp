#include "code_interpreter/sandbox/e2b_creation.hpp"

#include "code_interpreter/sandbox/sandbox.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/thread_safety.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk::code_interpreter::sandbox {
namespace {

constexpr const char* kCreating = "creating an E2B sandbox";
constexpr const char* kNotInTime = "E2B did not answer the sandbox creation in time";
// How often the waiting run looks whether its caller hung up, which signals nothing by itself.
constexpr std::chrono::milliseconds kHangUpPoll{50};

// Where the step leaves the service's answer for the run, unless the run
// stopped waiting first: then the step keeps the answer and ends its sandbox.
struct HandOff {
  host::runtime::ThreadMutex mutex;
  bool taken VESK_GUARDED_BY(mutex) = false;      // the step left its outcome here
  bool abandoned VESK_GUARDED_BY(mutex) = false;  // the run stopped waiting
  std::optional<http::Response> response VESK_GUARDED_BY(mutex);
  std::exception_ptr failure VESK_GUARDED_BY(mutex);
  host::runtime::Condition left;  // told once the outcome is here
};

// The step's own time ran out without an answer: for the run, the service
// did not answer in time either.
[[noreturn]] void rethrow_outcome(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const http::TimeoutError&) {
    throw SandboxServiceTimeout(kNotInTime);
  } catch (const host::runtime::RequesterStopped&) {
    throw SandboxServiceTimeout(kNotInTime);
  }
}

}  // namespace

http::Response await_creation(std::shared_ptr<http::Client> client, host::runtime::Executor& executor,
                              http::Request request, std::chrono::seconds within,
                              std::function<void(const http::Response&)> unwanted) {
  request.timeout = within;
  auto hand_off = std::make_shared<HandOff>();
  // Begun here, in the run's context: the step counts against the run's key
  // from now on, and a stopping process waits for it even while it is queued.
  auto step = std::make_shared<const host::runtime::BegunDetachedStep>(kCreating, within);
  (void)executor.submit([client = std::move(client), step, hand_off, request = std::move(request),
                         unwanted = std::move(unwanted)]() mutable {
    std::optional<http::Response> response;
    std::exception_ptr failure;
    try {
      response = step->run([&] { return client->perform(request); });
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
        // Logged by the step; the sandbox ends at its lifetime at the service.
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
      if (hand_off->failure) rethrow_outcome(hand_off->failure);
      return std::move(*hand_off->response);
    }
    hand_off->abandoned = true;
  }
  // Only the requester's stop ends the wait before the step's outcome is here.
  if (!requester || requester->stop_reason() == host::runtime::StopReason::deadline) {
    throw SandboxServiceTimeout(kNotInTime);
  }
  host::runtime::throw_requester_stopped(*requester);
}

}  // namespace vesk::code_interpreter::sandbox
