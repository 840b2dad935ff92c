#include "web/http_connection_impl.hpp"

#include "host/logging.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/requester_scope.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_limits.hpp"
#include "web/exact_room.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <utility>

namespace vesk::web::http_transport {

// Moves buffered body bytes into the request; true when the request was
// handed on (complete, or refused).
bool Connection::take_body() {
  const std::string_view data = incoming_.buffered();
  if (incoming_.chunked) {
    // What is buffered decodes to no more than itself.
    make_piece_room(data.size());
    // A chunk that would pass the body's limit is refused at its size line,
    // and trailers may take no more than a head does.
    const std::size_t used = incoming_.decoder.feed(
        data, incoming_.body,
        {.max_body_bytes = incoming_.body_limit - static_cast<std::size_t>(to_disk()),
         .max_trailer_bytes = server_.max_head_bytes});
    incoming_.buffer.consume(used);
    took_body_bytes(used);
    if (!count_body()) return true;
    switch (incoming_.decoder.state()) {
      case ChunkedDecoder::State::bad:
        answer_and_close(error_response(400, "Malformed chunked request body"));
        return true;
      case ChunkedDecoder::State::body_too_large:
        host::runtime::shedding_point(incoming_.limit_at).count_refusal();
        answer_and_close(error_response(413, "Request body too large"));
        return true;
      case ChunkedDecoder::State::trailers_too_large:
        answer_and_close(error_response(431, "Request Header Fields Too Large"));
        return true;
      case ChunkedDecoder::State::more:
      case ChunkedDecoder::State::done:
        break;
    }
    return hand_on_or_spool(incoming_.decoder.state() == ChunkedDecoder::State::done);
  }
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(incoming_.remaining, data.size()));
  // Once half of a declared body that stays in memory is in, its whole room
  // is made at once: growing by doubling to the end would leave every smaller
  // room behind, kept by the allocator and counted nowhere. Not sooner: the
  // room is counted as held, and a body that stalls must hold no more than
  // twice what it sent, whatever it declared. A body that goes to disk never
  // takes more than a piece and a read.
  if (const std::size_t whole = incoming_.body.size() + static_cast<std::size_t>(incoming_.remaining);
      incoming_.body.size() + take > incoming_.body.capacity() && (incoming_.body.size() + take) * 2 >= whole &&
      (whole <= server_.settings.body_memory_bytes + kBodyReadBytes || !incoming_.route_limit_known)) {
    reserve_exactly(incoming_.body, whole);
  } else {
    make_piece_room(take);
  }
  incoming_.body.append(data.data(), take);
  incoming_.buffer.consume(take);
  incoming_.remaining -= take;
  took_body_bytes(take);
  if (!count_body()) return true;
  return hand_on_or_spool(incoming_.remaining == 0);
}

// Once the bytes buffered are taken: a complete body goes to its route, a
// full piece to disk. While a piece is being written either waits for it to
// return, and so does reading: a body's route gets it whole and in order,
// and it never holds more than the piece in flight and the next. False when
// the body is to be read on (a piece just sent off included).
bool Connection::hand_on_or_spool(bool complete) {
  const bool hand_on = complete && may_hand_on();
  if (!hand_on && !spool_due()) return false;
  if (incoming_.writing) {
    // The next piece fills meanwhile, as far as a piece may.
    if (!complete && incoming_.body.size() + kBodyReadBytes <= piece_room()) return false;
    // A peer that outpaces the disk: its pieces take the larger room from
    // now on.
    if (!complete) incoming_.outpaces_disk = true;
    incoming_.waits_for_write = true;
    return true;
  }
  if (hand_on) {
    // Of a body on disk only its last piece goes on in memory, in a room
    // its size and counted as such: the route's read-back of the rest is
    // admitted against what the key holds, piece rooms let go not among it.
    give_back_room(incoming_.spare);
    if (incoming_.spooled && incoming_.body.capacity() > incoming_.body.size()) {
      std::string(incoming_.body).swap(incoming_.body);
    }
    (void)count_body();  // only gives back
    dispatch();
    return true;
  }
  spool_body();
  // The next piece is read while this one is written.
  return !incoming_.writing;
}

// The body's bytes keep it going only as far as its latest window goes
// (BodyPace): what arrived earlier buys it no time now. In the socket share.
void Connection::took_body_bytes(std::size_t bytes) {
  if (bytes == 0) return;
  clock_.body_pace.took(bytes, Clock::now());
  if (phase_.is(Phase::body)) set_deadline_at(clock_.body_pace.due());
}

// The body's room grows to take `more` bytes. Past its first piece, once
// it holds more than a stalled body keeps, it takes a piece's whole room at
// once; for a peer that outpaces the disk that room is mapped apart from
// the allocator's arenas, given back whole wherever it goes, rather than
// left behind as the free top of some carrier's arena after a burst of
// uploads. Before, by doubling, but for a body whose route's look at the
// head is in never past a piece's room, so a piece and the next, filling
// while it is written, each hold at most that (a body that stays in memory
// whole never grows past its first piece: spool_due); one the look has not
// seen yet grows freely.
void Connection::make_piece_room(std::size_t more) {
  std::string& body = incoming_.body;
  const std::size_t needed = body.size() + more;
  if (needed <= body.capacity()) return;
  if ((incoming_.spooled || incoming_.writing) && needed > kStalledBodyBytes) {
    reserve_exactly(body, std::max(needed, piece_room()));
    return;
  }
  std::size_t room = std::max(needed, 2 * body.capacity());
  if (incoming_.route_limit_known) room = std::min(room, std::max(needed, piece_room()));
  reserve_exactly(body, room);
}

// Whether the piece in memory is to go to disk now: the body is past its
// in-memory piece and more of it is due. Only once the route's look at the
// head is in: a caller it refuses never has a byte of its body written.
bool Connection::spool_due() const {
  return incoming_.route_limit_known && incoming_.body.size() >= server_.settings.body_memory_bytes;
}

// Writes the piece in memory to the body's spool file (made with the first
// piece) on the spool's lane, from a job on a carrier, never here: the disk
// may take its time and every other connection of this socket share would
// wait. The next piece is read meanwhile, into the room of the piece before
// when there is one: a fast peer's bytes cross to the disk while more come,
// each piece's hand-offs hidden behind the next piece's reads. Called with
// no piece in flight.
void Connection::spool_body() {
  // For memory a body is refused at its start or not at all: one of a
  // declared length once, at its first piece (or at its head, when its peer
  // waits for "100 Continue": room_for_declared_body), a chunked one (whose
  // length nobody knows) as it grows. Past that it is never refused for memory: once it has arrived its
  // route waits for room (load_spooled_body).
  const std::uint64_t arrived = incoming_.spooled.size() + incoming_.body.size();
  if (incoming_.chunked || !incoming_.spooled) {
    const std::uint64_t needs = arrived + (incoming_.chunked ? 0 : incoming_.remaining);
    if (const auto refusal = host::runtime::memory_budget().room_for_whole(
            memory_owner_, static_cast<std::size_t>(std::min<std::uint64_t>(needs, host::runtime::MemoryBudget::kWholeBudget)));
        refusal != host::runtime::PermitRefusal::none) {
      incoming_.spooled = {};
      give_back_room(incoming_.body);
      incoming_.body_held.release();
      answer_and_close(counted_memory_answer(refusal, host::runtime::HeldFor::request_body));
      return;
    }
  }
  // A declared body's room on disk follows the bytes written (the piece
  // filling meanwhile counts in memory), never its declared length: one that
  // can never fit the spool is refused with its first piece, but declaring
  // claims no room, so a key past its share of the spool gets no more while
  // others wait, and is refused as it grows.
  const std::uint64_t expected = incoming_.chunked || incoming_.spooled ? 0 : arrived + incoming_.remaining;
  auto file = std::make_shared<host::runtime::SpoolFile>(std::move(incoming_.spooled));
  const std::uint64_t piece_bytes = incoming_.body.size();
  const std::size_t piece_room = incoming_.body.capacity();
  const bool queued = server_.executor->try_run_after_handler(
      [self = shared_from_this(), piece = std::move(incoming_.body), file, owner = memory_owner_, expected,
       served = served_, context = presence_->context()]() mutable {
        std::optional<Response> refused;
        {
          // The request's context without the request's time: the body has
          // its own timeout, which the transport keeps.
          const host::runtime::ContextScope scope(std::move(context));
          try {
            if (!*file) {
              // Its descriptor counts with the connections: with none to
              // spare the body is refused here, at its first piece.
              *file = host::runtime::spool().create(owner, host::runtime::HeldFor::request_body,
                                                    self->server_.take_spool_file_slot());
              if (expected > 0) file->expect(expected);
            }
            file->append(piece);
          } catch (const host::runtime::WorkStopped& e) {
            // Counted at its point where it was refused.
            refused = stop_answer(e).to_response();
          } catch (const std::exception& e) {
            host::logger("web")->error("writing a request's body to the spool failed: {}", e.what());
            refused = error_response(500, "Internal Server Error");
          }
        }
        piece.clear();
        asio::post(self->socket_share_.context,
                   [self, piece = std::move(piece), file, served, refused = std::move(refused)]() mutable {
                     // A request answered meanwhile (refused, cut off) takes
                     // no more of its body: the piece and the file go.
                     if (!self->phase_.is(Phase::body) || self->served_ != served || !self->incoming_.writing) return;
                     self->body_spooled(std::move(piece), std::move(*file), std::move(refused));
                   });
      });
  incoming_.body = std::move(incoming_.spare);
  incoming_.spare = std::string();
  if (!queued) {
    incoming_.spooled = std::move(*file);
    answer_and_close(busy_answer(host::runtime::ShedAt::executor_queue));
    return;
  }
  incoming_.writing = true;
  incoming_.writing_bytes = file->size() + piece_bytes;
  incoming_.writing_room = piece_room;
}

// In the socket share: the piece is on disk (or refused, and answered with
// the piece filling dropped). With a read under way the body goes on when it
// returns; stopped for this write, it goes on from what is buffered already
// (the next piece goes at once, a complete body to its route), then from the
// socket.
void Connection::body_spooled(std::string room, host::runtime::SpoolFile file, std::optional<Response> refused) {
  incoming_.writing = false;
  incoming_.writing_bytes = 0;
  incoming_.writing_room = 0;
  incoming_.spooled = std::move(file);
  if (refused) {
    incoming_.spooled = {};
    give_back_room(incoming_.body);
    incoming_.body_held.release();
    incoming_.waits_for_write = false;
    if (incoming_.reading) {
      // The read may wait on a stalled peer: cut short, it answers.
      incoming_.refused_by_write = std::make_unique<Response>(std::move(*refused));
      beast::error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    answer_and_close(std::move(*refused));
    return;
  }
  // The room it took is kept (and counted) for the next piece: a room made
  // and let go for each piece leaves the heap in shreds across many bodies.
  // A body whose peer has nothing more to send now lets it go (read_body).
  incoming_.spare = std::move(room);
  if (!std::exchange(incoming_.waits_for_write, false)) {
    if (!incoming_.idle_wait) {
      give_back_spare_if_idle();
      return;
    }
    // The peer had sent nothing more when its read began: the room goes,
    // and what filled meanwhile goes to disk, from the read, which is
    // cancelled to look again (it alone may answer a refusal).
    give_back_room(incoming_.spare);
    if (stalled_piece_due()) {
      incoming_.look_again = true;
      beast::error_code ignored;
      socket_.cancel(ignored);
    } else {
      fit_stalled_body_room();
    }
    (void)count_body();  // only gives back
    return;
  }
  if (!take_body()) read_body();
}

// A body whose peer has nothing waiting to be read may stall here: it holds
// the piece filling and no other room.
void Connection::give_back_spare_if_idle() {
  if (incoming_.spare.capacity() == 0) return;
  beast::error_code ec;
  if (socket_.available(ec) > 0 && !ec) return;
  give_back_room(incoming_.spare);
  (void)count_body();  // only gives back
}

// Whether what a body past its first piece holds in memory is to go to disk
// before its piece is full: its peer has stopped sending, and it is more
// than a stalled body may keep.
bool Connection::stalled_piece_due() const {
  return phase_.is(Phase::body) && incoming_.spooled && !incoming_.writing &&
         incoming_.body.size() > kStalledBodyBytes;
}

// The peer has sent nothing more for now. A body waiting on it keeps no
// read buffer (but for bytes it cannot take yet) and no spare room; past its first piece, what it holds goes
// to disk (or, no more than kStalledBodyBytes, stays in a room its size),
// so a stalled body holds its disk bytes and next to no memory. False when
// the body was answered meanwhile (a write refused at its start).
bool Connection::settle_stalled_body() {
  give_back_room(incoming_.spare);
  // Empty, the buffer's room goes; holding what the body cannot take yet
  // (a chunk's size line cut short), a room that size.
  incoming_.buffer.shrink_to_fit();
  count_read_room(false);
  if (stalled_piece_due()) {
    spool_body();
    if (!incoming_.writing) return false;
  }
  fit_stalled_body_room();
  (void)count_body();  // only gives back
  return true;
}

// What a body past its first piece keeps while its peer sends nothing (no
// more than kStalledBodyBytes) in a room its size, rather than in the room
// of a whole piece.
void Connection::fit_stalled_body_room() {
  std::string& body = incoming_.body;
  if ((incoming_.spooled || incoming_.writing) && body.size() <= kStalledBodyBytes &&
      body.capacity() > std::max(body.size(), std::string().capacity())) {
    std::string(body).swap(body);
  }
}

namespace {
// Room kept free, process-wide, for the parses of bodies let in and not yet parsed.
std::atomic<std::size_t> parse_room_promised{0};
}  // namespace

void ParseRoom::promise(std::size_t bytes) noexcept {
  parse_room_promised.fetch_add(bytes);
  bytes_ += bytes;
}

void ParseRoom::release() noexcept {
  if (bytes_ == 0) return;
  parse_room_promised.fetch_sub(std::exchange(bytes_, 0));
  // Bodies waiting for room to parse may fit now.
  host::runtime::memory_budget().room_given_back();
}

std::size_t ParseRoom::promised() noexcept { return parse_room_promised.load(std::memory_order_relaxed); }

// On a carrier, once a whole body has arrived (on disk) and its route is to
// run: holds `bytes` more in `held`, waiting while the budget has no room
// now (woken as room is given back, MemoryBudget::wait_to_grow), however long
// the body took to come; the body's own disk holds no one's memory meanwhile. It is read back only while the budget has room for it and
// twice as much again (a parsed string may take twice its text while it
// grows), or for a larger body half of what the budget has beyond it: its
// route parses it next, and bodies let in together, each with room for
// itself alone, would leave none of them room for that. A refusal only when it can
// never fit, or once the request's time (VESK_REQUEST_TIMEOUT_SECONDS) has
// passed waiting. Throws WorkStopped when the peer hangs up meanwhile.
host::runtime::PermitRefusal wait_for_body_room(host::runtime::Permit& held, std::size_t bytes,
                                                ParseRoom& parse_room) {
  auto& budget = host::runtime::memory_budget();
  const std::size_t total = budget.total_bytes();
  // Room to parse it, kept free beside the body: none for one that can never
  // fit, which the wait refuses (413) as such at once.
  const std::size_t room = bytes < total ? std::min(2 * bytes, (total - bytes) / 2) : 0;
  const auto refusal = budget.wait_to_grow(
      held, bytes, [room] { return ParseRoom::promised() + room; },
      std::chrono::steady_clock::now() + host::runtime::work_limits().request_timeout,
      [] { host::runtime::stop_if_requester_left(); });
  if (refusal == host::runtime::PermitRefusal::none) parse_room.promise(room);
  return refusal;
}

// Whether the whole body, taken, may go to its route now. Before the route's
// look at the head only within what a route open to anyone takes: a body
// that came with its head is no larger a request for having come quickly,
// and the look decides whether its route takes more.
bool Connection::may_hand_on() const {
  return incoming_.route_limit_known || incoming_.body.size() <= server_.settings.max_public_body_bytes;
}

// Counts the body's room as it fills, so bodies that stall half-sent hold
// no more than the budget; past it the request is refused and the rest of
// its body is never kept. False when refused (and answered).
//
// Once a piece has gone to disk it counts the piece in flight and the one
// filling: the second's room is admitted, never refused, since the body
// was let in at its start (spool_body) and is never refused half-way.
bool Connection::count_body() {
  const std::size_t held = incoming_.body.capacity() + incoming_.writing_room + incoming_.spare.capacity();
  if (held <= incoming_.body_held.bytes()) {
    // A decoded body may take less room than the coded one did, and a body
    // whose write returned holds that piece's room no more.
    incoming_.body_held.shrink(incoming_.body_held.bytes() - held);
    return true;
  }
  if (incoming_.spooled || incoming_.writing) {
    incoming_.body_held.grow_admitted(held - incoming_.body_held.bytes());
    return true;
  }
  const auto refusal = incoming_.body_held.try_grow(held - incoming_.body_held.bytes());
  if (refusal == host::runtime::PermitRefusal::none) return true;
  give_back_room(incoming_.body);
  incoming_.body_held.release();
  answer_and_close(memory_answer(refusal));
  return false;
}

// Before "100 Continue": a declared body that would go to disk, and that the
// memory budget or the spool could not take for this caller now, is refused
// while its peer still waits to send it, rather than once all of it came.
// The refusals its first piece would meet (spool_body). False when answered.
bool Connection::room_for_declared_body() {
  const std::uint64_t declared = incoming_.body.size() + incoming_.remaining;
  if (incoming_.chunked || declared <= server_.settings.body_memory_bytes) return true;
  if (const auto refusal = host::runtime::memory_budget().room_for_whole(
          memory_owner_,
          static_cast<std::size_t>(std::min<std::uint64_t>(declared, host::runtime::MemoryBudget::kWholeBudget)));
      refusal != host::runtime::PermitRefusal::none) {
    answer_and_close(counted_memory_answer(refusal, host::runtime::HeldFor::request_body));
    return false;
  }
  if (const auto refusal = host::runtime::spool().admit_declared(memory_owner_, declared,
                                                                      host::runtime::HeldFor::request_body);
      refusal != host::runtime::PermitRefusal::none) {
    answer_and_close(stop_answer(host::runtime::stop_reason_of(refusal),
                                 std::string(host::runtime::spool_refusal_text(refusal)))
                         .to_response());
    return false;
  }
  return true;
}

void Connection::continue_body() {
  // What arrived with the head, when it was left for after the check.
  if (take_body()) return;
  if (incoming_.expect_continue) {
    // The peer waits for this before it sends the body.
    incoming_.expect_continue = false;
    if (!room_for_declared_body()) return;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue),
                      in_storage(io_storage_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec || self->phase_.is(Phase::closed)) {
                          self->close_now();
                          return;
                        }
                        self->read_body();
                      }));
    return;
  }
  read_body();
}

void Connection::read_body() {
  beast::error_code ec;
  if (socket_.available(ec) > 0 && !ec) {
    read_body_bytes();
    return;
  }
  if (settle_stalled_body()) wait_for_body();
}

void Connection::read_body_bytes() {
  read_more(kBodyReadBytes, [this] {
    // The read buffer's room past a head's counts against whom the body
    // counts against: a caller no check verified pays for its buffers in its
    // pool, admitted or refused.
    count_read_room(false);
    if (!take_body()) read_body();
  });
}

// Waits for the peer's next bytes of a body holding no read buffer, then
// reads them. A spool write refused meanwhile cancels the wait and is
// answered here; one that returned with a piece due cancels it to look at
// the body again.
void Connection::wait_for_body() {
  incoming_.reading = true;
  incoming_.idle_wait = true;
  socket_.async_wait(tcp::socket::wait_read,
                     in_storage(io_storage_, [self = shared_from_this()](beast::error_code ec) {
                       self->incoming_.reading = false;
                       self->incoming_.idle_wait = false;
                       const bool look_again = std::exchange(self->incoming_.look_again, false);
                       if (self->phase_.is(Phase::closed)) return;
                       try {
                         if (const std::unique_ptr<Response> refused = std::move(self->incoming_.refused_by_write)) {
                           self->answer_and_close(std::move(*refused));
                           return;
                         }
                         if (ec && !(look_again && ec == asio::error::operation_aborted)) {
                           self->read_failed(ec);
                           return;
                         }
                         if (ec) {
                           self->read_body();
                         } else {
                           self->read_body_bytes();
                         }
                       } catch (const std::exception& e) {
                         self->fail_connection(e);
                       }
                     }));
}

// The request is complete: decode its body and hand it to a carrier.
void Connection::dispatch() {
  if (const std::optional<std::string> coding = body_codings(request_.headers);
      coding && body_size() > 0 && !iequals(*coding, "identity")) {
    if (!is_known_coding(*coding)) {
      answer(error_response(415, "Unsupported Content-Encoding"));
      return;
    }
    decode_body(*coding);
    return;
  }
  start_route();
}

// Inflates the body on a carrier, never here: a few compressed bytes may
// take the CPU for as long as they expand, and every other connection of
// this socket share would wait. What comes out is counted before it is made, and
// it may expand at most kMostInflateRatio times (and to the body limit). It
// runs in the request's context: nothing is inflated for a peer that hung
// up or a request out of time, and inflating stops when either happens.
void Connection::decode_body(const std::string& coding) {
  phase_.enter(Phase::checking);
  clear_deadline();
  const std::uint64_t coded_size = body_size();
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(
      incoming_.body_limit, std::max<std::uint64_t>(kInflateFloorBytes, coded_size * kMostInflateRatio)));
  // The coded bytes and what they expand to are held at once: one
  // reservation, so what can never fit that way is refused as such.
  auto held = std::make_shared<host::runtime::Permit>(std::move(incoming_.body_held));
  // A coded body that went to disk is read back first, counted as it is.
  auto spooled = std::make_shared<host::runtime::SpoolFile>(std::move(incoming_.spooled));
  const bool queued = server_.executor->try_run_after_handler(
      [self = shared_from_this(), coded = std::move(incoming_.body), coding = std::string(coding), limit, held,
       spooled, context = pre_route_context()]() mutable {
        // What the coded bytes hold; what they expand to is counted on top.
        std::size_t coded_room = held->bytes();
        auto refusal = host::runtime::PermitRefusal::none;
        std::string plain;
        InflateResult result = InflateResult::bad;
        std::optional<host::runtime::WorkStopped> stopped;
        std::optional<host::runtime::ContextScope> scope(std::move(context));
        // Kept while this job inflates; the route's own is kept by the route.
        ParseRoom parse_room;
        try {
          host::runtime::stop_if_requester_left();
          if (*spooled) {
            refusal = wait_for_body_room(*held, static_cast<std::size_t>(spooled->size()), parse_room);
            if (refusal == host::runtime::PermitRefusal::none) {
              coded_room += static_cast<std::size_t>(spooled->size());
              std::string whole;
              reserve_exactly(whole, static_cast<std::size_t>(spooled->size()) + coded.size());
              spooled->read_into(whole, 0, static_cast<std::size_t>(spooled->size()));
              whole.append(coded);
              give_back_room(coded);
              coded = std::move(whole);
            }
            *spooled = {};
          }
          if (refusal == host::runtime::PermitRefusal::none) {
            result = inflate_body(coding, coded, limit, plain, [&](std::size_t more) {
              refusal = held->try_grow(more);
              return refusal == host::runtime::PermitRefusal::none;
            });
          } else {
            result = InflateResult::refused;
          }
        } catch (const host::runtime::WorkStopped& e) {
          stopped.emplace(e);
        } catch (const std::exception& e) {
          host::logger("web")->error("decoding the request's body failed: {}", e.what());
        }
        scope.reset();
        give_back_room(coded);
        held->shrink(coded_room);
        if (result != InflateResult::ok) {
          give_back_room(plain);
          held->release();
        }
        asio::post(self->socket_share_.context, [self, result, refusal, limit, plain = std::move(plain), held,
                                       stopped = std::move(stopped)]() mutable {
          if (self->phase_.is(Phase::closed)) return;
          if (stopped) {
            self->answer(stop_answer(*stopped).to_response());
            return;
          }
          self->decoded(result, refusal, limit, std::move(plain), std::move(*held));
        });
      });
  if (!queued) {
    incoming_.body_held = std::move(*held);
    answer(busy_answer(host::runtime::ShedAt::executor_queue));
  }
}

void Connection::decoded(InflateResult result, host::runtime::PermitRefusal refusal, std::size_t limit, std::string plain,
             host::runtime::Permit held) {
  switch (result) {
    case InflateResult::ok:
      break;
    case InflateResult::refused:
      answer(memory_answer(refusal));
      return;
    case InflateResult::too_large:
      // Past the body's limit, or past what its coded size may expand to.
      host::runtime::shedding_point(limit < incoming_.body_limit ? host::runtime::ShedAt::compressed_body_growth
                                                                 : incoming_.limit_at)
          .count_refusal();
      answer(error_response(413, limit < incoming_.body_limit ? "Compressed request body expands more than " +
                                                            std::to_string(kMostInflateRatio) +
                                                            " times; send it uncompressed"
                                                      : std::string("Request body too large")));
      return;
    case InflateResult::bad:
      answer(error_response(400, "Malformed compressed request body"));
      return;
  }
  incoming_.body = std::move(plain);
  incoming_.body_held = std::move(held);
  start_route();
}

}  // namespace vesk::web::http_transport
