#pragma once
// Steps that must happen whatever became of the requester: ending what the
// work started at an outside service (a sandbox), removing what it left on
// the disk. Run inside the requester's scope they would be refused or cut
// short exactly when they matter most, after a hang-up or past the deadline;
// so they run for a requester of their own, who never hangs up and whose
// deadline is the step's own short limit.

#include "host/runtime/requester_scope.hpp"

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

namespace vesk::host::runtime {

// The limit of a clean-up step that reaches an outside service.
inline constexpr std::chrono::seconds kDetachedStepLimit{15};

// Makes a requester that never hangs up and must be done `within` from now
// the current one until destroyed (then the previous one again).
class DetachedScope {
 public:
  explicit DetachedScope(Requester::Clock::duration within = kDetachedStepLimit);
  DetachedScope(const DetachedScope&) = delete;
  DetachedScope& operator=(const DetachedScope&) = delete;

 private:
  RequesterScope scope_;
};

// step(), run for no requester but its own `within` (see DetachedScope).
template <class Step>
auto run_detached(Requester::Clock::duration within, Step&& step) -> std::invoke_result_t<Step&> {
  const DetachedScope detached(within);
  return step();
}

}  // namespace vesk::host::runtime
