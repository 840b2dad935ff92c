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
#include <mutex>
#include <optional>
#include <utility>

namespace vesk::web::http_transport {

// Moves buffered body bytes into the request; true when the request was
// handed on (complete, or refused).
bool Connection::take_body() {
  const BodyFraming::Taken taken = body_.take(incoming_.buffered(), server_.max_head_bytes);
  incoming_.buffer.consume(taken.used);
  took_body_bytes(taken.data);
  if (!count_body()) return true;
  switch (taken.outcome) {
    case BodyFraming::Outcome::bad:
      answer_and_close(error_response(400, "Malformed chunked request body"));
      return true;
    case BodyFraming::Outcome::too_large:
      refuse_too_large("Request body too large");
      return true;
    case BodyFraming::Outcome::trailers_too_large:
      answer_and_close(error_response(431, "Request Header Fields Too Large"));
      return true;
    case BodyFraming::Outcome::framing_too_large:
      answer_and_close(error_response(
          413, "Chunked request body too large for its data: its chunk extensions, size lines and trailers may "
               "take at most " + std::to_string(server_.max_head_bytes) + " bytes and " +
                   std::to_string(ChunkLimits{}.framing_per_body_byte) + " for each byte of data"));
      return true;
    case BodyFraming::Outcome::more:
    case BodyFraming::Outcome::done:
      break;
  }
  return hand_on_or_spool(taken.outcome == BodyFraming::Outcome::done);
}

// Once the bytes buffered are taken: a complete body goes to its route, a
// full piece to disk. While a piece is being written either waits for it to
// return, and so does reading: a body's route gets it whole and in order,
// and it never holds more than the piece in flight and the next. False when
// the body is to be read on (a piece just sent off included).
bool Connection::hand_on_or_spool(bool complete) {
  const bool hand_on = complete && may_hand_on();
  if (!hand_on && !body_.piece_due()) return false;
  if (body_.writing()) {
    // The next piece fills meanwhile, as far as a piece may.
    if (!complete && !body_.next_piece_full()) return false;
    // A peer that outpaces the disk: its pieces take the larger room from
    // now on.
    body_.wait_for_write(!complete);
    return true;
  }
  if (hand_on) {
    dispatch();
    return true;
  }
  spool_body();
  // The next piece is read while this one is written.
  return !body_.writing();
}

// The body's bytes keep it going only as far as its latest window goes
// (BodyPace): what arrived earlier buys it no time now. In the socket share.
void Connection::took_body_bytes(std::size_t bytes) {
  if (bytes == 0) return;
  clock_.body_pace.took(bytes, Clock::now());
  place_.on_pace_until(clock_.body_pace.on_pace_until());
  if (phase_.is(Phase::body)) set_deadline_at(clock_.body_pace.due());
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
  // declared length at its head (admit_declared_body), a chunked one (whose
  // length nobody knows) as it grows. Past that it is never refused for
  // memory: once it has arrived its route waits for room (load_spooled_body).
  if (body_.framing().chunked() && !memory_takes_whole_body(body_.size())) return;
  RequestBody::PieceToDisk to_disk = body_.send_piece();
  const bool queued = server_.executor->try_run_after_handler(
      [self = shared_from_this(), piece = std::move(to_disk.bytes), file = to_disk.file, owner = memory_owner_,
       served = served_, context = *request_context()]() mutable {
        std::optional<Response> refused;
        {
          // The request's context without the request's time: the body has
          // its own timeout, which the transport keeps.
          const host::runtime::ContextScope scope(std::move(context));
          try {
            if (!*file) {
              // Made with the first piece: a declared body's with the room
              // it was admitted with at its head, a chunked one's admitted
              // now. Its descriptor counts with the connections: with none
              // to spare the body is refused here.
              *file = host::runtime::spool().open(std::move(*file), owner, host::runtime::HeldFor::request_body,
                                                  self->server_.take_spool_file_slot());
            }
            file->append(piece);
          } catch (const host::runtime::WorkStopped& e) {
            // Counted at its point where it was refused.
            refused = stop_answer(e).to_response();
          } catch (const std::exception& e) {
            host::logger("web")->error("writing a request's body to the spool failed: {}", e.what());
            refused = error_response(500, "Internal Server Error");
          }
          // A refused body's room goes now, not once its connection gets
          // to it: another body growing into a full spool goes on at once.
          if (refused) *file = host::runtime::SpoolFile();
        }
        piece.clear();
        self->hand_back(HandedBack::piece_written, [piece = std::move(piece), file, served,
                                                    refused = std::move(refused)](Connection& connection) mutable {
          // A request answered meanwhile (refused, cut off) takes no more of
          // its body: the piece and the file go.
          if (!connection.phase_.is(Phase::body) || connection.served_ != served || !connection.body_.writing()) return;
          connection.body_spooled(std::move(piece), std::move(*file), std::move(refused));
        });
      });
  if (!queued) answer_and_close(busy_answer(host::runtime::ShedAt::executor_queue));
}

// In the socket share: the piece is on disk (or refused, and answered with
// the piece filling dropped). With a read under way the body goes on when it
// returns; stopped for this write, it goes on from what is buffered already
// (the next piece goes at once, a complete body to its route), then from the
// socket.
void Connection::body_spooled(std::string room, host::runtime::SpoolFile file, std::optional<Response> refused) {
  if (refused) {
    body_.let_go();
    if (incoming_.read.under_way()) {
      // The read may wait on a stalled peer: cut short, it answers.
      incoming_.read.answer_when_back(std::move(*refused));
      beast::error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    answer_and_close(std::move(*refused));
    return;
  }
  // The room it took is kept for the next piece; a body whose peer has
  // nothing more to send now lets it go (read_body).
  if (!body_.piece_written(std::move(room), std::move(file))) {
    if (!incoming_.read.idle()) {
      give_back_spare_if_idle();
      return;
    }
    // The peer had sent nothing more when its read began: the room goes,
    // and what filled meanwhile goes to disk, from the read, which is
    // cancelled to look again (it alone may answer a refusal).
    body_.give_back_spare();
    if (stalled_piece_due()) {
      incoming_.read.look_again_when_back();
      beast::error_code ignored;
      socket_.cancel(ignored);
    } else {
      body_.fit_stalled_room();
    }
    return;
  }
  if (!take_body()) read_body();
}

// A body whose peer has nothing waiting to be read may stall here: it holds
// the piece filling and no other room.
void Connection::give_back_spare_if_idle() {
  if (!body_.holds_spare()) return;
  beast::error_code ec;
  if (socket_.available(ec) > 0 && !ec) return;
  body_.give_back_spare();
}

// The peer has sent nothing more for now. A body waiting on it keeps no
// read buffer (but for bytes it cannot take yet) and no spare room; past
// its first piece, what it holds goes to disk (or, no more than
// kStalledBodyBytes, stays in a room its size),
// so a stalled body holds its disk bytes and next to no memory. False when
// the body was answered meanwhile (a write refused at its start).
bool Connection::settle_stalled_body() {
  body_.give_back_spare();
  // Empty, the buffer's room goes; holding what the body cannot take yet
  // (a chunk's size line cut short), a room that size.
  incoming_.buffer.shrink_to_fit();
  count_read_room(false);
  if (stalled_piece_due()) {
    spool_body();
    if (!body_.writing()) return false;
  }
  body_.fit_stalled_room();
  return true;
}

// Whether the whole body, taken, may go to its route now. Before the route's
// look at the head only within what a route open to anyone takes: a body
// that came with its head is no larger a request for having come quickly,
// and the look decides whether its route takes more.
bool Connection::may_hand_on() const {
  return body_.framing().route_limit_known() || body_.in_memory() <= server_.settings.max_public_body_bytes;
}

// Counts the body's room as it fills (RequestBody::count); false when
// refused, the body let go and the request answered.
bool Connection::count_body() {
  const auto refusal = body_.count();
  if (refusal == host::runtime::PermitRefusal::none) return true;
  answer_and_close(memory_answer(refusal));
  return false;
}

// The body is past its limit: counted at the point whose bound it is, and
// answered 413 with `detail`, the connection closed.
void Connection::refuse_too_large(std::string_view detail) {
  host::runtime::shedding_point(body_.framing().limit_at()).count_refusal();
  answer_and_close(error_response(413, detail));
}

// Whether the memory budget could take a whole body of `bytes` for this
// caller now; refused, and answered, when not.
bool Connection::memory_takes_whole_body(std::uint64_t bytes) {
  const auto refusal = host::runtime::memory_budget().room_for_whole(
      memory_owner_, static_cast<std::size_t>(std::min<std::uint64_t>(bytes, host::runtime::MemoryBudget::kWholeBudget)));
  if (refusal == host::runtime::PermitRefusal::none) return true;
  answer_and_close(counted_memory_answer(refusal, host::runtime::HeldFor::request_body));
  return false;
}

// The one admission of a declared body that will go to disk, at its head,
// before any of it is kept and before "100 Continue" when its peer waits for
// that: refused now when the memory budget or the spool could not take all
// of it for this caller, or let in with its room in the spool
// (Spool::admit_declared), so the same body meets the same decision however
// its peer sends it, and its own part of the spool is never refused on the
// way. False when answered.
bool Connection::admit_declared_body() {
  const std::uint64_t declared = body_.in_memory() + body_.framing().remaining();
  if (body_.framing().chunked() || declared <= server_.settings.body_memory_bytes) return true;
  if (!memory_takes_whole_body(declared)) return false;
  host::runtime::SpoolFile room;
  if (const auto refusal = host::runtime::spool().admit_declared(room, memory_owner_, declared,
                                                                 host::runtime::HeldFor::request_body);
      refusal != host::runtime::PermitRefusal::none) {
    answer_and_close(stop_answer(host::runtime::stop_reason_of(refusal),
                                 std::string(host::runtime::spool_refusal_text(refusal)))
                         .to_response());
    return false;
  }
  body_.admit_to_disk(std::move(room));
  return true;
}

void Connection::continue_body() {
  if (!admit_declared_body()) return;
  // What arrived with the head, when it was left for after the check.
  if (take_body()) return;
  // Asked for only now (a check that took its time, a peer waiting for
  // "100 Continue"), the body is not behind its pace before it could come.
  place_.on_pace_until(
      std::max(clock_.body_pace.on_pace_until(), Clock::now() + BodyPace::kBehindPaceGrace));
  if (body_.take_continue()) {
    // The peer waits for this before it sends the body.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue),
                      in_storage(io_storage_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                        // The peer's acknowledgement of these bytes is no part of its answer's.
                        self->handed_to_kernel(n);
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
  // A declared body is read no more than it still owes at a time (a small
  // body's rest takes a small room), and the read's room is made and
  // counted before a byte is read into it, refused as the body's own room
  // is while none of the body is on disk: counted only once the read came
  // back, a burst of bodies each held a read's room the budget learned of
  // too late to refuse, and past it.
  const std::size_t room =
      body_.framing().chunked() ? kBodyReadBytes
                                : static_cast<std::size_t>(std::clamp<std::uint64_t>(body_.framing().remaining(),
                                                                                      kHeadReadBytes, kBodyReadBytes));
  (void)incoming_.buffer.prepare(room);
  if (!count_read_room(!body_.spooled() && !body_.writing())) return;
  read_more(room, [this] {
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
  incoming_.read.begin(true);
  // A body behind its pace while it waits is among what the listener may
  // close for another's room, once no connection waits for a request.
  server_.roster.waits_for_body(place_);
  socket_.async_wait(tcp::socket::wait_read,
                     in_storage(io_storage_, [self = shared_from_this()](beast::error_code ec) {
                       ReadUnderWay::Outcome outcome = self->incoming_.read.end();
                       if (self->phase_.is(Phase::closed)) return;
                       if (!self->server_.roster.wait_over(self->place_)) {
                         // Picked to make room meanwhile: its close is on its way.
                         self->close_now();
                         return;
                       }
                       try {
                         if (outcome.refused) {
                           self->answer_and_close(std::move(*outcome.refused));
                           return;
                         }
                         if (ec && !(outcome.look_again && ec == asio::error::operation_aborted)) {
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
  body_.complete();
  if (const std::optional<std::string> coding = body_codings(request_.headers);
      coding && body_.size() > 0 && !iequals(*coding, "identity")) {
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
  const std::uint64_t coded_size = body_.size();
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(
      body_.framing().limit(), std::max<std::uint64_t>(kInflateFloorBytes, coded_size * kMostInflateRatio)));
  // The coded bytes and what they expand to are held at once: one
  // reservation, so what can never fit that way is refused as such. A coded
  // body that went to disk is read back first, counted as it is.
  auto parts = std::make_shared<RequestBody::Coded>(body_.to_decoder());
  const bool queued = server_.executor->try_run_after_handler(
      [self = shared_from_this(), parts, coding = std::string(coding), limit,
       context = pre_route_context()]() mutable {
        std::string& coded = parts->last_piece;
        host::runtime::Permit* held = &parts->held;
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
          if (parts->spooled) {
            const auto on_disk = static_cast<std::size_t>(parts->spooled.size());
            refusal = RequestBody::read_back(std::move(parts->spooled), *held, coded, parse_room);
            if (refusal == host::runtime::PermitRefusal::none) coded_room += on_disk;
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
        self->hand_back(HandedBack::body_decoded, [result, refusal, limit, plain = std::move(plain), parts,
                                                   stopped = std::move(stopped)](Connection& connection) mutable {
          if (stopped) {
            connection.answer(stop_answer(*stopped).to_response());
            return;
          }
          connection.decoded(result, refusal, limit, std::move(plain), std::move(parts->held));
        });
      });
  if (!queued) {
    // The coded bytes went with the job; what counted them goes now.
    parts->held.release();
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
      if (limit < body_.framing().limit()) {
        host::runtime::shedding_point(host::runtime::ShedAt::compressed_body_growth).count_refusal();
        answer(error_response(413, "Compressed request body expands more than " + std::to_string(kMostInflateRatio) +
                                       " times; send it uncompressed"));
        return;
      }
      host::runtime::shedding_point(body_.framing().limit_at()).count_refusal();
      answer(error_response(413, "Request body too large"));
      return;
    case InflateResult::bad:
      answer(error_response(400, "Malformed compressed request body"));
      return;
  }
  body_.decoded(std::move(plain), std::move(held));
  start_route();
}

}  // namespace vesk::web::http_transport
