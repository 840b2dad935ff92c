#include "web/http_connection_impl.hpp"

namespace vesk::web::http_transport {
namespace {

// While the process holds more than its memory budget, an answer whose peer
// has taken none of it for this long is cut off: its peer is not reading it.
// One read steadily, however slowly and however large, is never cut.
constexpr std::chrono::seconds kOverBudgetStallTime{5};
// An answer none of whose bytes the peer took for this long makes no
// progress: what it holds past its key's share is given back once another
// key waits for room.
constexpr std::chrono::seconds kGiveWayStallTime{2};
// While an answer is written, the timer looks this often whether it
// stalled, so the cuts above come on time. A body is never looked at: what
// it holds past its small first piece waits on disk (spool.hpp), so one that
// stalls or trickles holds no one's memory and ends only by its timeout.
constexpr std::chrono::seconds kProgressLookEvery{1};

}  // namespace

void Connection::arm(Clock::time_point at) {
  clock_.armed = at;
  clock_.timer.expires_at(at);
  clock_.timer.async_wait(in_storage(clock_.storage, [self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->on_timer();
  }));
}

void Connection::on_timer() {
  if (closed_) return;
  clock_.armed = Clock::time_point::max();
  const auto now = Clock::now();
  const Clock::time_point deadline = clock_.due();
  if (deadline <= now) {
    // Overdue: whatever is being read or written is cut off.
    close_now();
    return;
  }
  if (phase_.is(Phase::writing) && now - outgoing_.progress >= kOverBudgetStallTime &&
      host::runtime::memory_budget().used() > host::runtime::memory_budget().total_bytes()) {
    // The process holds more than its budget: a peer that leaves its answer
    // unread does not keep it for the whole write time. Cut to stay within
    // the budget, so counted at its point.
    host::runtime::memory_budget().report_refusal(host::runtime::HeldFor::answer, host::runtime::PermitRefusal::total);
    close_now();
    return;
  }
  if (give_way(now)) return;
  const bool moving = phase_.is(Phase::writing);
  const Clock::duration step = moving ? std::min<Clock::duration>(server_.shortest_timeout, kProgressLookEvery)
                                      : server_.shortest_timeout;
  arm(deadline - now < step ? deadline : now + step);
}

// An answer's write begins: the timer looks at its progress from the next second on, not only after the shortest timeout, so
// one that stalls is cut at the time stated for it.
void Connection::watch_progress() {
  const auto soon = Clock::now() + kProgressLookEvery;
  if (soon < clock_.armed) arm(soon);
}

// An answer that makes no progress while its key holds more than its share
// and another key waits: what it holds is given back. True when the
// connection was cut.
bool Connection::give_way(Clock::time_point now) {
  if (!phase_.is(Phase::writing) || now - outgoing_.progress < kGiveWayStallTime) return false;
  const auto giving = host::runtime::memory_budget().give_way(memory_owner_, outgoing_.held.bytes());
  if (!giving) return false;
  // The answer is cut unread: counted at the share it gave way for.
  host::runtime::memory_budget().report_refusal(host::runtime::HeldFor::answer, giving.refusal());
  close_now();
  return true;
}

}  // namespace vesk::web::http_transport
