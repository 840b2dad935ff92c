#include "web/http_connection_impl.hpp"

#include "web/peer_acknowledged.hpp"
#include "web/transfer_pace.hpp"

namespace vesk::web::http_transport {

// A transfer is cut for stalling, never for being slow: a body that keeps
// arriving, or an answer that keeps being taken, at
// kSlowestTransferBytesPerSecond goes on however long it takes. A body past
// its first piece waits on disk meanwhile, and so does an answer its peer
// does not take, so neither holds anyone's memory. A connection ends only by
// its own timeouts (head, body, write, keep-alive), its peer, or, at the
// connection cap, by being behind its pace when another needs its room
// (ConnectionRoster).

void Connection::arm(Clock::time_point at) {
  clock_.armed = at;
  clock_.timer.expires_at(at);
  clock_.timer.async_wait(in_storage(clock_.storage, [self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->on_timer();
  }));
}

void Connection::on_timer() {
  if (phase_.is(Phase::closed)) return;
  clock_.armed = Clock::time_point::max();
  const auto now = Clock::now();
  look_at_reader();
  const Clock::time_point deadline = clock_.due();
  if (deadline <= now) {
    // Overdue: whatever is being read or written is cut off (once a route's
    // carrier handing the connection back is done: close_now).
    close_now();
    return;
  }
  const Clock::duration step = server_.shortest_timeout;
  arm(deadline - now < step ? deadline : now + step);
}

// While an answer waits on its peer: a peer that took any of it since the
// timer last looked has its write time start anew, longer for a larger
// bunch (reader_time_for). The socket turns writable again only once much
// of what the kernel queued has drained, long after a slow reader began
// taking it. A route's carrier and a stream's producer take the time they
// need: with no deadline there is nothing to look at.
void Connection::look_at_reader() {
  if (!phase_.is(Phase::writing) || clock_.due().time_since_epoch().count() == DeadlineClock::kNoDeadline) return;
  const std::optional<std::uint64_t> acknowledged = peer_acknowledged_bytes(socket_.native_handle());
  if (!acknowledged) return;
  const std::uint64_t before = std::max(std::exchange(clock_.acked_at_look, *acknowledged),
                                        clock_.answer_from.load(std::memory_order_relaxed));
  if (*acknowledged <= before) return;
  // What an earlier bunch of this answer left to read still counts.
  clock_.reader_granted = std::max(
      clock_.reader_granted,
      Clock::now() + reader_time_for(*acknowledged - before, std::chrono::seconds(server_.settings.write_timeout_seconds)));
  // Only stored: the timer is armed for it as it returns.
  clock_.set(clock_.reader_granted);
}

}  // namespace vesk::web::http_transport
