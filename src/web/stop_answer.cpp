#include "web/stop_answer.hpp"

#include "host/errors.hpp"

namespace vesk::web {
namespace {

using host::runtime::StopReason;

int status_of(StopReason reason) noexcept {
  switch (reason) {
    case StopReason::hung_up:
      return 499;
    case StopReason::deadline:
      return 504;
    case StopReason::shutdown:
    case StopReason::lane_full:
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

}  // namespace

StopAnswer stop_answer(StopReason reason, std::string detail) {
  StopAnswer answer{.status = status_of(reason), .detail = std::move(detail), .headers = {}};
  if (host::runtime::may_pass_later(reason)) answer.headers.add("Retry-After", "1");
  return answer;
}

StopAnswer stop_answer(const host::runtime::WorkStopped& stopped) { return stop_answer(stopped.reason(), stopped.what()); }

int status_for(const std::exception& error) noexcept {
  if (const auto* vesk = dynamic_cast<const host::VeskException*>(&error)) return vesk->status_code();
  if (const auto* stopped = dynamic_cast<const host::runtime::WorkStopped*>(&error)) {
    return status_of(stopped->reason());
  }
  return 500;
}

}  // namespace vesk::web
