#include "web/http_connection_impl.hpp"

namespace vesk::web::http_transport {
namespace {

// While the process holds more than its memory budget, an answer whose peer
// has taken none of it for this long is cut off: its peer is not reading it.
// One read steadily, however slowly and however large, is never cut.
constexpr std::chrono::seconds kOverBudgetStallTime{5};

}  // namespace

void Connection::arm(Clock::time_point at) {
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait(in_storage(timer_storage_, [self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->on_timer();
  }));
}

void Connection::on_timer() {
  if (closed_) return;
  armed_ = Clock::time_point::max();
  const auto now = Clock::now();
  const Clock::time_point deadline{Clock::duration(deadline_.load(std::memory_order_relaxed))};
  if (deadline <= now) {
    // Overdue: whatever is being read or written is cut off.
    close_now();
    return;
  }
  if (phase_ == Phase::writing && now - write_progress_ >= kOverBudgetStallTime &&
      host::runtime::memory_budget().used() > host::runtime::memory_budget().total_bytes()) {
    // The process holds more than its budget: a peer that leaves its answer
    // unread does not keep it for the whole write time.
    close_now();
    return;
  }
  arm(deadline - now < shared_.shortest_timeout ? deadline : now + shared_.shortest_timeout);
}

}  // namespace vesk::web::http_transport
