#include "http/call_time.hpp"

#include "host/runtime/requester_scope.hpp"

#include <algorithm>

namespace vesk::http {

std::chrono::milliseconds call_time_within_work(std::chrono::milliseconds reserve,
                                                std::chrono::milliseconds without_deadline) {
  const auto requester = host::runtime::current_requester();
  const host::runtime::Deadline deadline = requester ? requester->deadline() : host::runtime::Deadline();
  if (!deadline) return without_deadline;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.left());
  return std::max({left - reserve, left / 2, std::chrono::milliseconds(1)});
}

}  // namespace vesk::http
