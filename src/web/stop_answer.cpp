#include "web/stop_answer.hpp"

namespace vesk::web {

StopAnswer stop_answer(host::runtime::StopReason reason, std::string detail) {
  StopAnswer answer{.status = host::runtime::stop_status(reason), .detail = std::move(detail), .headers = {}};
  if (host::runtime::may_pass_later(reason)) answer.headers.add("Retry-After", "1");
  return answer;
}

StopAnswer stop_answer(const host::runtime::WorkStopped& stopped) { return stop_answer(stopped.reason(), stopped.what()); }

}  // namespace vesk::web
