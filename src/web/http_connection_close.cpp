#include "web/http_connection_impl.hpp"

#include "host/logging.hpp"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <mutex>

namespace vesk::web::http_transport {
namespace {

// After an answer that ends the connection early, unread request bytes are
// read and dropped for at most this long, so the peer sees the answer instead
// of a reset.
constexpr std::chrono::seconds kLingerTime{2};

}  // namespace

// The server stops: a connection between requests, or still receiving a
// head, is closed now; one further along finishes its request first.
void Connection::stop_if_waiting() {
  // A route may be handing the connection back right now.
  std::lock_guard lock(handover_.mutex);
  if (phase_.is(Phase::head)) close_locked();
}

// The listener picked this connection, waiting for a request or on its
// peer (the rest of a head, a body's bytes, an answer's reader) behind its
// pace, to close so another can take its place: its next step after that
// wait (ConnectionRoster::wait_over) is refused, so nothing of it goes on
// but this close. In the socket share, like any close.
void Connection::close_to_make_room(host::runtime::ShedAt why) {
  room_for_.store(why, std::memory_order_relaxed);
  asio::post(socket_share_.context, [self = shared_from_this()] {
    // A route owns its connection until it hands it back: never closed under it.
    if (self->phase_.is(Phase::running)) return;
    if (self->place_.told_to_come_back()) {
      self->tell_to_come_back();
      return;
    }
    self->close_now();
  });
}

void Connection::leave_for_newcomer() {
  asio::post(socket_share_.context, [self = shared_from_this()] { self->go_for_newcomer(); });
}

void Connection::go_for_newcomer() {
  if (phase_.is(Phase::closed)) return;
  if (phase_.is(Phase::closing)) {
    close_now();  // lingering, its 503 sent
    return;
  }
  if (!on_trial_) {
    leave_at_once_ = true;  // its 503 on its way: it goes once that is sent
    return;
  }
  if (!phase_.is(Phase::head)) return;  // its check ends it
  host::runtime::shedding_point(*turned_away_).count_refusal();
  leave_at_once_ = true;
  answer_instead_of_head(turned_away_answer(*turned_away_));
}

void Connection::tell_to_come_back() {
  if (!phase_.is(Phase::head)) return;  // told already, or closed
  // Kept alive or just made, its peer has all the answers it asked for: a
  // 503 now can only be read as the answer to the request it sends next,
  // which is drained unread. A head that began is another matter: cut.
  if (incoming_.head_started || !incoming_.buffered().empty()) {
    close_now();
    return;
  }
  const host::runtime::ShedAt why = room_for_.load(std::memory_order_relaxed);
  if (why == host::runtime::ShedAt::memory_total) {
    answer_instead_of_head(
        counted_memory_answer(host::runtime::PermitRefusal::total, host::runtime::HeldFor::connection));
    return;
  }
  host::runtime::shedding_point(why).count_refusal();
  answer_instead_of_head(turned_away_answer(why));
}

void Connection::answer_instead_of_head(Response answer) {
  // Its wait for a head ends here: the answer and the drain after it read
  // what comes from now on.
  beast::error_code ignored;
  socket_.cancel(ignored);
  outgoing_.begin(AnswerShape{}, peer_owner_);
  answer_and_close(std::move(answer));
}

// The server's time to stop is up: the connection ends now, whatever it is
// doing. True when a request was in progress on it.
bool Connection::cut() {
  std::lock_guard lock(handover_.mutex);
  const Phase phase = phase_.now();
  const bool in_progress =
      phase == Phase::body || phase == Phase::checking || phase == Phase::running || phase == Phase::writing;
  if (phase == Phase::running) {
    // The route's thread owns the socket until it answers: unless its
    // answer has begun, the peer is told the stop came first, and the
    // route answers nobody when it returns. The peer is cut off, but the
    // descriptor stays open (so its number cannot be reused under the
    // route) until the route is done.
    if (!answer_begun()) {
      handover_.cut_before_answer = true;
      if (handover_.serving != nullptr) handover_.serving->cut_by_stop();
      tell_stopped();
    }
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  } else {
    if (phase == Phase::body || phase == Phase::checking) {
      // A check or decoding under way looks at the peer no more.
      if (presence_) presence_->cut_by_stop();
      tell_stopped();
    }
    close_locked();
  }
  return in_progress;
}

// The stop cut this request before its answer began: its peer learns that
// the work may be partly done, so it neither takes the silence for a
// failed link nor repeats a write blindly. Best effort, without waiting:
// the socket closes right after.
void Connection::tell_stopped() {
  // Unread request bytes left at the close would reset the connection and
  // could destroy this answer at the peer before it is read.
  const int fd = socket_.native_handle();
  char dropped[4096];
  // At most a few reads: a peer that keeps sending must not hold the socket
  // share (and the other connections it cuts) here.
  for (int reads = 0; reads < 16 && ::recv(fd, dropped, sizeof(dropped), MSG_DONTWAIT) > 0; ++reads) {
  }
  Response response = stop_answer(host::runtime::StopReason::shutdown,
                                  "The server stopped before the work for this request finished; some of it "
                                  "may have been done")
                          .to_response();
  // A route may still be reading (or changing) its request: the answer
  // is made from nothing of it. What the kernel does not take at once is
  // never sent.
  outgoing_.let_go();
  outgoing_.make_closing(response);
  (void)send_answer(SendPass::taken_now);
  outgoing_.let_go();
}

void Connection::fail_connection(const std::exception& e) noexcept {
  try {
    host::logger("web")->error("connection from {} closed: {}", peer_address_, e.what());
  } catch (...) {
  }
  body_.let_go();
  try {
    close_now();
  } catch (...) {
  }
}

void Connection::read_failed(const beast::error_code& ec) {
  // The peer half-closed while its body was still due: tell it why.
  if (phase_.is(Phase::body) && ec == asio::error::eof) {
    answer_and_close(error_response(400, "Incomplete request body"));
    return;
  }
  close_now();
}

void Connection::linger() {
  phase_.enter(Phase::closing);
  // Turned away past the cap, its 503 sent: it holds room there that a
  // newcomer may need more (ConnectionRoster::leaving_away_room).
  if (turned_away_) server_.roster.lingers_turned_away(place_);
  // The answer is sent: while the rest of the request is drained it holds
  // nothing, and counts against its key no more; nor its body, nor a read
  // buffer: a burst answered 503 lingers all at once, and a read buffer each
  // would be more than all the rest they hold.
  outgoing_.let_go();
  body_.let_go();
  // A claim on a key is settled by now or never: what the head holds stays
  // its address's while the connection lingers, not the claims'.
  keep_claimed_room();
  incoming_.buffer.consume(incoming_.buffer.size());
  incoming_.buffer.shrink_to_fit();
  count_read_room(false);
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  set_deadline(kLingerTime);
  drain();
}

// What is drained is dropped: it is read, once there, into room on the
// stack of the handler that drops it, and the connection keeps none.
void Connection::drain() {
  socket_.async_wait(tcp::socket::wait_read,
                     in_storage(io_storage_, [self = shared_from_this()](beast::error_code ec) {
                       if (ec) {
                         self->close_now();
                         return;
                       }
                       const std::size_t most = self->server_.settings.max_body_bytes + kBodyReadBytes;
                       char dropped[kHeadReadBytes];
                       // A few reads at most: a peer that keeps sending must
                       // not hold the socket share here.
                       for (int reads = 0; reads < 16; ++reads) {
                         const ssize_t n = ::recv(self->socket_.native_handle(), dropped, sizeof(dropped), MSG_DONTWAIT);
                         if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
                         if (n <= 0) {
                           self->close_now();
                           return;
                         }
                         self->incoming_.drained += static_cast<std::size_t>(n);
                         if (self->incoming_.drained > most) {
                           self->close_now();
                           return;
                         }
                       }
                       self->drain();
                     }));
}

// In the socket share only, and under the hand-over lock: a route's carrier
// handing the connection back (wait_from_route) resets it under that lock,
// and a close that came between (its keep-alive deadline passing while that
// carrier was held up) would close what the carrier then waits on.
void Connection::close_now() {
  std::lock_guard lock(handover_.mutex);
  close_locked();
}

void Connection::close_locked() {
  if (closed_) return;
  closed_ = true;
  phase_.enter(Phase::closed);
  // Ended before the descriptor closes: a job of the request still under
  // way must never look at a socket its number may pass to.
  presence_.reset();
  outgoing_.let_go();
  // A body cut off half-sent is given back at once, not when the last
  // reference to the connection goes.
  body_.let_go();
  incoming_.room_held.release();
  incoming_.head_held.release();
  incoming_.claim.release();
  server_.roster.forget(place_);
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  clock_.timer.cancel();
  // The last reference may be this very set; drop it after the call returns.
  asio::post(socket_share_.context, [self = shared_from_this()] { self->socket_share_.connections.erase(self); });
}

}  // namespace vesk::web::http_transport
