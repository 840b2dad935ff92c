#pragma once
// Steps that must happen whatever became of the work that needs them: what
// records or ends something an outside service already did (storing a
// rotated token or a new integration, killing a sandbox, cancelling an upload
// session, clearing a task's "running" mark) and removing what the work left
// behind. Run in the work's own context they would be refused or cut short
// exactly when they matter most: after a hang-up, past the deadline, or while
// the process stops. So each runs in a detached copy of the context (same
// memory owner, nobody to hang up, not cut by a stopping process), bounded by
// its own limit, and is logged when it fails. A stopping process waits for
// the steps under way, each up to its own limit (wait_for_work_in_flight),
// and names those it abandons.
//
//   auto stored = run_detached("storing a refreshed token", [&] { return store.update(...); });
//
// A step handed to another fiber (a job posted to the executor) is begun
// where it is handed over, so it is under way, and counted against its
// caller's memory owner, from that moment (BegunDetachedStep).

#include "host/runtime/work_context.hpp"
#include "host/runtime/work_in_flight.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vesk::host::runtime {

// The limit of a step that reaches an outside service or the store.
inline constexpr std::chrono::seconds kDetachedStepLimit{15};

// A detached step under way: what it does, and when its own limit ends.
struct DetachedStepUnderWay {
  std::string what;
  Deadline until;
  // The request whose work began it (empty: none).
  std::string request_id;
};

// Every detached step under way (begun and not yet ended), oldest first.
[[nodiscard]] std::vector<DetachedStepUnderWay> detached_steps_under_way();

// Waits (a plain thread, never a fiber) until no work is in flight, as a
// stopping process does for the work it cut: at least until `floor` (time
// for cut operations to reach their next wait and begin their clean-up),
// past it as long as a detached step under way is within its own limit (and
// a moment to end at it), never past `ceiling`. `between_looks` runs every
// `poll` while it waits (a second signal can end the process there). True
// when no work is left.
[[nodiscard]] bool wait_for_work_in_flight(Deadline floor, Deadline ceiling, std::chrono::milliseconds poll,
                                           const std::function<void()>& between_looks);

namespace detail {

// Registers a step as under way (counted in flight, named) until ended.
class DetachedStepMark {
 public:
  DetachedStepMark(std::string_view what, Deadline until, std::string request_id);
  ~DetachedStepMark();
  DetachedStepMark(const DetachedStepMark&) = delete;
  DetachedStepMark& operator=(const DetachedStepMark&) = delete;

 private:
  std::uint64_t id_;
};

// Counts the step as under way and opens its detached context until destroyed.
class DetachedScope {
 public:
  DetachedScope(std::string_view what, Deadline::Clock::duration within);
  DetachedScope(const DetachedScope&) = delete;
  DetachedScope& operator=(const DetachedScope&) = delete;

 private:
  DetachedScope(std::string_view what, WorkContext context);

  DetachedStepMark mark_;
  ContextScope scope_;
};

void log_detached_failure(std::string_view what, std::exception_ptr failure) noexcept;

}  // namespace detail

// step(), run detached for at most `within`; its failure is logged (naming
// `what`, never a secret) and rethrown.
template <class Step>
auto run_detached(std::string_view what, Deadline::Clock::duration within, Step&& step) -> std::invoke_result_t<Step&> {
  const detail::DetachedScope detached(what, within);
  try {
    return step();
  } catch (...) {
    detail::log_detached_failure(what, std::current_exception());
    throw;
  }
}

template <class Step>
auto run_detached(std::string_view what, Step&& step) -> std::invoke_result_t<Step&> {
  return run_detached(what, kDetachedStepLimit, std::forward<Step>(step));
}

// A detached step begun here, in the context of the work that needs it, and
// run later on another fiber (run()): under way from the moment it is begun
// until it is destroyed, so a stopping process waits for it even while it
// waits in a queue, and its bytes count against the caller's key and user
// from the start. Its limit runs from the moment it is begun.
//
//   auto step = std::make_shared<BegunDetachedStep>("posting result callbacks", limit);
//   executor.submit([step] { step->run([&] { ... }); });
class BegunDetachedStep {
 public:
  BegunDetachedStep(std::string_view what, Deadline::Clock::duration within);
  BegunDetachedStep(const BegunDetachedStep&) = delete;
  BegunDetachedStep& operator=(const BegunDetachedStep&) = delete;

  // step() in the step's detached context; its failure is logged and rethrown.
  template <class Step>
  auto run(Step&& step) const -> std::invoke_result_t<Step&> {
    const ContextScope scope(context_);
    try {
      return step();
    } catch (...) {
      detail::log_detached_failure(what_, std::current_exception());
      throw;
    }
  }

 private:
  std::string what_;
  WorkContext context_;
  detail::DetachedStepMark mark_;
};

// As run_detached, for a step whose failure the work can do nothing about
// (the thing it removes lapses by itself): the failure is logged and dropped.
template <class Step>
void try_detached(std::string_view what, Step&& step) noexcept {
  try {
    (void)run_detached(what, kDetachedStepLimit, std::forward<Step>(step));
  } catch (...) {
  }
}

}  // namespace vesk::host::runtime
