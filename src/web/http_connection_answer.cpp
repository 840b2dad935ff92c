#include "web/http_connection_impl.hpp"

#include "host/logging.hpp"
#include "host/runtime/spool.hpp"
#include "host/runtime/work_stopped.hpp"
#include "host/runtime/work_context.hpp"

#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace vesk::web::http_transport {

// Sends `first` then `second` without waiting, in one call while the
// kernel takes them: how many bytes it took, and whether the socket failed
// (the peer is gone) rather than filled.
Connection::SentNow Connection::send_now(std::string_view first, std::string_view second) {
  const int fd = socket_.native_handle();
  const std::size_t size = first.size() + second.size();
  SentNow sent;
  while (sent.bytes < size) {
    const auto [head, tail] = unsent_of(first, second, sent.bytes);
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(tail.data()), tail.size()}};
    msghdr message{};
    message.msg_iov = head.empty() ? parts + 1 : parts;
    message.msg_iovlen = head.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent.bytes += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      sent.failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
      break;  // the rest waits for the socket (or the failure ends the connection)
    }
  }
  handed_to_kernel(sent.bytes);
  return sent;
}

// On the route's carrier: the head goes out at once, then every chunk as the
// producer writes it (a stream of events cannot wait for the next one). Each
// is handed to the answer and sent by its send loop in the socket share; the
// producer waits until the kernel has taken it, so a slow reader holds up the
// stream, never more than a chunk of memory.
void Connection::stream_answer(Response response, PlaceUnderWay& under_way) {
  const auto turn = std::make_shared<OutgoingAnswer::StreamTurn>();
  outgoing_.make_stream(response, request_, turn);
  auto producer = std::move(response.stream);
  bool ok = stream_in_turn(turn, nullptr);
  if (ok) {
    try {
      producer([this, &ok, &turn](std::string_view chunk) {
        // An empty chunk would end the chunked body early.
        if (chunk.empty() || !ok) return ok;
        // Framed here, so the socket share only moves it in.
        ok = stream_in_turn(turn, [piece = OutgoingAnswer::frame_piece(chunk)](OutgoingAnswer& answer) mutable {
          answer.hand_piece(std::move(piece));
        });
        return ok;
      });
      // The stream's work is done: the request ends before its last chunk
      // goes out (run_route says why).
      under_way.release();
      if (ok) ok = stream_in_turn(turn, [](OutgoingAnswer& answer) { answer.end_stream(); });
    } catch (...) {
      // The peer must see a cut transfer, never a complete-looking one.
      host::logger("web")->error("streamed answer failed; connection aborted");
      ok = false;
    }
  }
  // A stream sent whole ends its request in the send loop, as any answer does.
  if (!ok) hand_back(HandedBack::route_done, [](Connection& connection) { connection.close_now(); });
}

// From a route fiber: `hand` (when given) hands the stream's answer its next
// piece in the socket share, whose send loop then sends it; waits (without
// holding its carrier) until the kernel has taken it. False when it never
// will be: the connection ended. The turn and the hand go with the posted
// step: a connection let go meanwhile tells the route first, and the route may
// be gone by the time the step runs.
bool Connection::stream_in_turn(const std::shared_ptr<OutgoingAnswer::StreamTurn>& turn,
                                std::function<void(OutgoingAnswer&)> hand) {
  asio::post(socket_share_.context, [self = shared_from_this(), turn, hand = std::move(hand)] {
    if (self->phase_.is(Phase::closed)) {
      turn->tell(false);
      return;
    }
    try {
      if (hand) hand(self->outgoing_);
      // Each chunk's write time counts from its own start.
      self->mark_answer_start();
      self->write_answer();
    } catch (const std::exception& e) {
      self->fail_connection(e);  // its let-go tells the turn
    }
  });
  return turn->wait();
}

// In the socket share: the transport's own answers, and a check's refusal.
// Its head is written in the request's context, as a route's is, so what
// that logs names the request (none before its head is read).
void Connection::answer(Response response) {
  // Answered here, the request's route never runs: its body goes now, not
  // once a slow peer has read the answer.
  give_back_room(request_.body);
  body_.let_go();
  {
    std::optional<host::runtime::ContextScope> scope;
    if (std::optional<host::runtime::WorkContext> context = request_context()) scope.emplace(std::move(*context));
    outgoing_.make(response, request_);
  }
  mark_answer_start();
  write_answer();
}

// Answers and ends the connection; unread request bytes are drained for a
// moment so the answer is not lost to a reset.
void Connection::answer_and_close(Response response) {
  keep_alive_ = false;
  outgoing_.close_after();
  linger_after_ = true;
  answer(std::move(response));
}

// In the socket share: starts sending what is left of the answer. What the
// peer acknowledges of it, or of an earlier answer's tail still in the
// kernel, starts the write time anew or gives its reader's pace
// (look_at_reader): an answer ends by that time or by its peer, never for
// being read slowly, but at the connection cap, where a reader behind its
// pace makes room for another. Most answers
// fit in what the kernel takes at once: those are done without a reactor
// operation.
void Connection::write_answer() {
  if (phase_.is(Phase::closed)) return;
  phase_.enter(Phase::writing);
  begin_answer_write();
  if (send_answer()) asio::post(socket_share_.context, [self = shared_from_this()] { self->finish_request(); });
}

// In the socket share, once the answer waited (for the socket, the disk or
// its turn): sends on, and the request ends once all of it is sent.
void Connection::send_answer_on() {
  if (phase_.is(Phase::closed)) return;
  if (send_answer()) finish_request();
}

// The one send loop, in the socket share: asks the answer what to send next
// and sends it as the socket takes it (its head and body from memory, then a
// spooled rest straight from its file: the kernel copies from the file's
// pages), never waiting for the peer; when the socket takes nothing more it
// waits for the socket to be writable, and sends on from there. Only file
// pages found in memory are sent from here: a window of the file not in the
// page cache is read into it on the spool's lane first (load_answer_window),
// so a slow disk holds up this answer alone, never the share's other
// connections. A fast reader's file, just written, is in memory: it pays one
// question to the kernel per window and per wait, not a hop to the lane.
// A stream's piece is sent the same way; with all handed in taken, the loop
// waits for its route to hand in the next, and the producer takes the time
// it needs. A pass `taken_now` sends only what the kernel takes at once and
// leaves the rest, the waiting and any failure to its caller.
// True once all of it is sent; false when it waits, or the connection ended.
bool Connection::send_answer(SendPass pass) {
  using Do = OutgoingAnswer::Step::Do;
  const bool waits = pass == SendPass::until_sent;
  const int fd = socket_.native_handle();
  std::size_t this_turn = 0;
  for (;;) {
    const OutgoingAnswer::Step step = outgoing_.next();
    if (step.what == Do::done) return true;
    if (step.what == Do::wait_for_piece) {
      if (waits) clear_deadline();
      return false;
    }
    if (step.what == Do::load_window) {
      if (waits) load_answer_window();
      return false;
    }
    if (waits && this_turn >= kAnswerTurnBytes) {
      // A reader as fast as the loopback: the share's other connections
      // get their turn before the next piece.
      asio::post(socket_share_.context, [self = shared_from_this()] { self->send_answer_on(); });
      return false;
    }
    std::size_t n = 0;
    if (step.what == Do::send_memory) {
      const SentNow now = send_now(step.first, step.second);
      if (now.failed) {
        if (waits) close_now();  // the peer is gone
        return false;
      }
      n = now.bytes;
    } else {
      try {
        n = step.file->send_to(fd, step.from, step.bytes);
      } catch (const std::exception&) {
        if (waits) close_now();  // the peer is gone
        return false;
      }
      handed_to_kernel(n);
    }
    if (n == 0) {
      outgoing_.made_to_wait();
      if (!waits) return false;
      // Waiting on its reader, it is among what the listener may close for
      // another's room while the reader is behind its pace.
      server_.roster.waits_on_reader(place_);
      socket_.async_wait(tcp::socket::wait_write,
                         in_storage(io_storage_, [self = shared_from_this()](beast::error_code ec) {
                           if (self->phase_.is(Phase::closed)) return;
                           if (!self->server_.roster.wait_over(self->place_) || ec) {
                             // Picked to make room meanwhile (its close is on its way), or the peer is gone.
                             self->close_now();
                             return;
                           }
                           // The kernel has room again: the peer acknowledged
                           // some of what it held, which its time and pace are
                           // judged by (never by what the kernel takes).
                           self->look_at_reader();
                           self->send_answer_on();
                         }));
      return false;
    }
    reader_took(outgoing_.took(n));
    this_turn += n;
  }
}

// In the socket share: reads the answer's next window of its spool file
// into the page cache on the spool's lane, from a job on a carrier, then
// sends on from here. The file is the job's meanwhile, so a connection
// closed while the disk is read leaves it open under the read, and it goes
// when the job is done.
void Connection::load_answer_window() {
  OutgoingAnswer::Window window = outgoing_.lend_window();
  const std::shared_ptr<host::runtime::SpoolFile> file = window.file;
  const bool queued = server_.executor->try_run_after_handler([self = shared_from_this(), window] {
    bool loaded = true;
    try {
      window.file->load(window.from, window.bytes);
    } catch (const std::exception& e) {
      host::logger("web")->warn("a spooled answer could not be read from the disk: {}", e.what());
      loaded = false;
    }
    self->hand_back(HandedBack::answer_loaded, [file = window.file, loaded](Connection& connection) {
      if (!loaded) {
        connection.close_now();  // the peer must see a cut transfer
        return;
      }
      connection.outgoing_.window_loaded(std::move(*file));
      connection.send_answer_on();
    });
  });
  if (queued) return;
  // The executor takes no more work (overloaded, or stopping): an answer
  // admitted is sent all the same, from here, as the disk gives it.
  outgoing_.window_loaded(std::move(*file));
  send_answer_on();
}

}  // namespace vesk::web::http_transport
