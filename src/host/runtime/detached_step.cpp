#include "host/runtime/detached_step.hpp"

#include "host/logging.hpp"

namespace vesk::host::runtime {
namespace detail {

DetachedScope::DetachedScope(Deadline::Clock::duration within) : scope_(current_context().detached(within)) {
  add_work_in_flight(WorkKind::detached_step);
}

DetachedScope::~DetachedScope() { end_work_in_flight(WorkKind::detached_step); }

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
}  // namespace vesk::host::runtime
