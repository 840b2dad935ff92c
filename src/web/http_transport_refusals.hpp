#pragma once
// The answers the HTTP transport gives for what it refuses itself: too busy,
// or past the memory budget. Private to the transport's connection files and
// the request body they hold.

#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "web/response.hpp"
#include "web/stop_answer.hpp"

#include <string>

namespace vesk::web::http_transport {

// The 503 for a route's job the executor's queue had no room for, counted
// there and named by its point and this server's `bound` of it. (Requests
// under way wait their turn for a place instead: Connection::wait_for_place.)
inline Response busy_answer(std::size_t bound) {
  constexpr auto at = host::runtime::ShedAt::executor_queue;
  host::runtime::SheddingPoint& point = host::runtime::shedding_point(at);
  point.count_refusal();
  return stop_answer(host::runtime::StopReason::queue_full, "Too many " + std::string(point.name()) + " (" +
                                                                host::runtime::named_bound(at, bound) +
                                                                "); try again shortly.")
      .to_response();
}

// The answer to a refusal of the memory budget a permit's growth made, which
// counted it at its point already.
inline Response memory_answer(host::runtime::PermitRefusal refusal) {
  return stop_answer(host::runtime::stop_reason_of(refusal), std::string(host::runtime::permit_refusal_text(refusal)))
      .to_response();
}

// The answer to a refusal the transport drew from the budget's counts without
// a permit growing (a share too full for a route, a body that can never
// fit): counted here at its point, as bytes of `kind`.
inline Response counted_memory_answer(host::runtime::PermitRefusal refusal, host::runtime::HeldFor kind) {
  host::runtime::memory_budget().report_refusal(kind, refusal);
  return memory_answer(refusal);
}

}  // namespace vesk::web::http_transport
