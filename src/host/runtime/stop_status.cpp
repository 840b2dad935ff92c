#include "host/runtime/stop_status.hpp"

#include "host/errors.hpp"

namespace vesk::host::runtime {

int stop_status(StopReason reason) noexcept {
  switch (reason) {
    case StopReason::hung_up:
      return 499;
    case StopReason::deadline:
      return 504;
    case StopReason::shutdown:
    case StopReason::permits_taken:
    case StopReason::queue_full:
    case StopReason::memory_full:
      return 503;
    case StopReason::memory_never_fits:
      return 413;
    case StopReason::over_cap:
      return 422;
    case StopReason::none:
      break;
  }
  return 500;
}

int status_for(const std::exception& error) noexcept {
  if (const auto* vesk = dynamic_cast<const VeskException*>(&error)) return vesk->status_code();
  if (const auto* stopped = dynamic_cast<const WorkStopped*>(&error)) return stop_status(stopped->reason());
  return 500;
}

}  // namespace vesk::host::runtime
