#include "web/http_connection_impl.hpp"

namespace vesk::web::http_transport {
namespace {

// A body that has had no bytes for this long makes no progress: what it
// holds past its key's share is given back once another key waits for room.
// (An answer its peer does not take waits on disk, not in memory: it ends by
// its write time or its peer, never to give way.)
constexpr std::chrono::seconds kGiveWayStallTime{2};
// While a body is read, the timer looks this often whether it stalled, so
// the cut above comes on time.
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
  if (give_way(now)) return;
  const Clock::duration step = phase_.is(Phase::body)
                                   ? std::min<Clock::duration>(server_.shortest_timeout, kProgressLookEvery)
                                   : server_.shortest_timeout;
  arm(deadline - now < step ? deadline : now + step);
}

// A body's read begins: the timer looks at its progress from the next
// second on, not only after the shortest timeout, so one that stalls is cut
// at the time stated for it.
void Connection::watch_progress() {
  const auto soon = Clock::now() + kProgressLookEvery;
  if (soon < clock_.armed) arm(soon);
}

// A body that makes no progress while its key holds more than its share and
// another key waits: what it holds is given back. True when the connection
// was cut (the body is answered first: its route never ran, so its caller
// may send it again).
bool Connection::give_way(Clock::time_point now) {
  if (!phase_.is(Phase::body) || now - incoming_.progress < kGiveWayStallTime) return false;
  const auto giving = host::runtime::memory_budget().give_way(memory_owner_, incoming_.body_held.bytes());
  if (!giving) return false;
  give_back_room(incoming_.body);
  incoming_.body_held.release();
  incoming_.body_cut = true;
  answer_and_close(counted_memory_answer(giving.refusal(), host::runtime::HeldFor::request_body));
  return true;
}

}  // namespace vesk::web::http_transport
