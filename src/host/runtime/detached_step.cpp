#include "host/runtime/detached_step.hpp"

#include "host/logging.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/thread_safety.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace vesk::host::runtime {
namespace {

// Time for a step that reached its limit to end at it: its outside call is
// cut there, and it unwinds from its next wait.
constexpr std::chrono::seconds kTimeToEndAtLimit{2};

// The steps under way by the order they began. Held only to add, remove or
// copy an entry, never across a wait.
struct StepsUnderWay {
  ThreadMutex mutex;
  std::uint64_t next_id VESK_GUARDED_BY(mutex) = 0;
  std::map<std::uint64_t, DetachedStepUnderWay> steps VESK_GUARDED_BY(mutex);
};

StepsUnderWay& steps_under_way() {
  static StepsUnderWay state;
  return state;
}

}  // namespace

std::vector<DetachedStepUnderWay> detached_steps_under_way() {
  auto& state = steps_under_way();
  const std::lock_guard lock(state.mutex);
  std::vector<DetachedStepUnderWay> out;
  out.reserve(state.steps.size());
  for (const auto& [id, step] : state.steps) out.push_back(step);
  return out;
}

bool wait_for_work_in_flight(Deadline floor, Deadline ceiling, std::chrono::milliseconds poll,
                             const std::function<void()>& between_looks) {
  for (;;) {
    // Looked at again each round: cut work begins its clean-up steps while
    // the stop waits, each with a limit of its own.
    Deadline until = floor;
    for (const auto& step : detached_steps_under_way()) {
      if (step.until) until = until.later(Deadline::at(step.until.when() + kTimeToEndAtLimit));
    }
    until = until.earlier(ceiling);
    if (until.passed()) {
      return work_in_flight(WorkKind::operation) == 0 && work_in_flight(WorkKind::detached_step) == 0;
    }
    if (wait_until_no_work_in_flight(Deadline::after(poll).earlier(until))) return true;
    if (between_looks) between_looks();
  }
}

namespace detail {

DetachedStepMark::DetachedStepMark(std::string_view what, Deadline until, std::string request_id) {
  auto& state = steps_under_way();
  {
    const std::lock_guard lock(state.mutex);
    id_ = state.next_id++;
    state.steps.emplace(id_, DetachedStepUnderWay{std::string(what), until, std::move(request_id)});
  }
  add_work_in_flight(WorkKind::detached_step);
}

DetachedStepMark::~DetachedStepMark() {
  auto& state = steps_under_way();
  {
    const std::lock_guard lock(state.mutex);
    state.steps.erase(id_);
  }
  end_work_in_flight(WorkKind::detached_step);
}

DetachedScope::DetachedScope(std::string_view what, Deadline::Clock::duration within)
    : DetachedScope(what, current_context().detached(within)) {}

DetachedScope::DetachedScope(std::string_view what, WorkContext context)
    : mark_(what, context.deadline(), context.request_id()), scope_(std::move(context)) {}

void log_detached_failure(std::string_view what, std::exception_ptr failure) noexcept {
  try {
    try {
      std::rethrow_exception(std::move(failure));
    } catch (const RequesterStopped&) {
      logger("runtime")->warn("Detached step \"{}\" did not finish within its limit", what);
    } catch (const std::exception& error) {
      logger("runtime")->warn("Detached step \"{}\" failed: {}", what, error.what());
    } catch (...) {
      logger("runtime")->warn("Detached step \"{}\" failed", what);
    }
  } catch (...) {
  }
}

}  // namespace detail

BegunDetachedStep::BegunDetachedStep(std::string_view what, Deadline::Clock::duration within)
    : what_(what),
      context_(current_context().detached(within)),
      mark_(what, context_.deadline(), context_.request_id()) {}

}  // namespace vesk::host::runtime
