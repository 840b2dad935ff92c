#include "web/http_connection_impl.hpp"

#include "web/transfer_pace.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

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
    // On trial past the cap, its head not in within the trial's time: it
    // goes as any head out of time, but it took no slot to waste.
    if (on_trial_ && phase_.is(Phase::head)) {
      host::runtime::shedding_point(*turned_away_).count_refusal();
      close_now();
      return;
    }
    // Overdue: whatever is being read or written is cut off (once a route's
    // carrier handing the connection back is done: close_now). A head or a
    // body whose time ran out before the request was whole wasted its slot.
    if ((phase_.is(Phase::head) && incoming_.head_started) || phase_.is(Phase::body)) {
      std::lock_guard lock(server_.mutex);
      server_.slot_wasted(peer_address_, now);
    }
    close_now();
    return;
  }
  const Clock::duration step = server_.shortest_timeout;
  arm(deadline - now < step ? deadline : now + step);
}

// While an answer waits on its peer: a peer that acknowledged any of the
// bodies of the connection's answers since the last look (and since the
// answer began: of earlier answers too, what they left in the kernel) has
// its write time start anew, or has as long as a reader at the rate may go
// without acknowledging more, if later (ConnectionRoster::reader_acknowledged,
// ReaderPace::reading_until): a reader at the rate is never cut for its
// write time, and one that stops is cut once that is over. Only what the
// peer acknowledged counts, never what the kernel took: the kernel queues a
// bunch of over 128 KiB at once for a reader that has read none of it. A
// route's carrier and a stream's producer take the time they need: with no
// deadline there is nothing to look at.
void Connection::look_at_reader() {
  if (!phase_.is(Phase::writing) || clock_.due().time_since_epoch().count() == DeadlineClock::kNoDeadline) return;
  const std::optional<std::uint64_t> acknowledged = place_.body_acknowledged();
  if (!acknowledged) return;
  const std::uint64_t before = std::max(std::exchange(clock_.acked_at_look, *acknowledged),
                                        clock_.answer_body_from.load(std::memory_order_relaxed));
  const auto now = Clock::now();
  if (*acknowledged <= before) {
    // Nothing new, and no more write time: but a look all the same, so what
    // the next one finds is known to have come since this one. A reader
    // whose window opens again only once it has read what its buffer took
    // goes that long between bunches; timed from the last look that found
    // one, a bunch a few looks late would leave it too little.
    (void)server_.roster.reader_acknowledged(place_, *acknowledged, now);
    return;
  }
  const Clock::time_point reading_until = server_.roster.reader_acknowledged(place_, *acknowledged, now);
  // What an earlier look of this answer gave still counts.
  clock_.reader_granted = std::max(
      {clock_.reader_granted, now + std::chrono::seconds(server_.settings.write_timeout_seconds), reading_until});
  // Only stored: it is at least the shortest timeout away, and the timer
  // looks again by then.
  clock_.set(clock_.reader_granted);
}

}  // namespace vesk::web::http_transport
