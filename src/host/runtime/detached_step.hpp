#pragma once
// Steps that must happen whatever became of the work that needs them: what
// records or ends something an outside service already did (storing a
// rotated token or a new integration, killing a sandbox, cancelling an upload
// session, clearing a task's "running" mark) and removing what the work left
// behind. Run in the work's own context they would be refused or cut short
// exactly when they matter most: after a hang-up, past the deadline, or while
// the process stops. So each runs in a detached copy of the context (same
// memory key, nobody to hang up, not cut by a stopping process), bounded by
// its own limit, and is logged when it fails. The process waits for the
// steps under way before it exits (work_in_flight.hpp).
//
//   auto stored = run_detached("storing a refreshed token", [&] { return store.update(...); });

#include "host/runtime/work_context.hpp"
#include "host/runtime/work_in_flight.hpp"

#include <chrono>
#include <exception>
#include <string_view>
#include <type_traits>

namespace vesk::host::runtime {

// The limit of a step that reaches an outside service or the store.
inline constexpr std::chrono::seconds kDetachedStepLimit{15};

namespace detail {

// Counts the step as under way and opens its detached context until destroyed.
class DetachedScope {
 public:
  explicit DetachedScope(Deadline::Clock::duration within);
  ~DetachedScope();
  DetachedScope(const DetachedScope&) = delete;
  DetachedScope& operator=(const DetachedScope&) = delete;

 private:
  ContextScope scope_;
};

void log_detached_failure(std::string_view what, std::exception_ptr failure) noexcept;

}  // namespace detail

// step(), run detached for at most `within`; its failure is logged (naming
// `what`, never a secret) and rethrown.
template <class Step>
auto run_detached(std::string_view what, Deadline::Clock::duration within, Step&& step) -> std::invoke_result_t<Step&> {
  const detail::DetachedScope detached(within);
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
