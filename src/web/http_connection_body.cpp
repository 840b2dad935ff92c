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

// Moves buffered body bytes into the body and does what it answers; true
// when the request was handed on (complete, or refused) or reading waits for
// a write.
bool Connection::take_body() {
  RequestBody::Took took = body_.take(incoming_.buffered(), Clock::now());
  incoming_.buffer.consume(took.used);
  if (took.paced) keep_pace(*took.paced);
  return follow(std::move(took.next));
}

// Does what the body answered it is to do next. False when the body is to
// be read on (a piece just sent off included).
bool Connection::follow(RequestBody::Next next) {
  using Do = RequestBody::Next::Do;
  switch (next.what) {
    case Do::read_more:
      return false;
    case Do::write_piece:
      // The next piece is read while this one is written.
      return !spool_piece(std::move(*next.piece));
    case Do::wait_for_write:
      return true;
    case Do::complete:
      dispatch();
      return true;
    case Do::refuse:
      answer_and_close(std::move(*next.refusal));
      return true;
  }
  return true;
}

// The body's pace moved as its bytes came: the listener sees it on (or
// behind) its pace from now, and the connection is cut once it is due.
// In the socket share.
void Connection::keep_pace(const RequestBody::Pace& pace) {
  place_.on_pace_until(pace.on_pace_until);
  if (phase_.is(Phase::body)) set_deadline_at(pace.due);
}

// Writes the piece in memory to the body's spool file (made with the first
// piece) on the spool's lane, from a job on a carrier, never here: the disk
// may take its time and every other connection of this socket share would
// wait. The next piece is read meanwhile, into the room of the piece before
// when there is one: a fast peer's bytes cross to the disk while more come,
// each piece's hand-offs hidden behind the next piece's reads. A stalled
// body's piece that may stay in memory (PieceToDisk::may_stay) comes back
// whole where it finds no file. False when no carrier could take the job,
// and the request was answered.
bool Connection::spool_piece(RequestBody::PieceToDisk to_disk) {
  const bool queued = server_.executor->try_run_after_handler(
      [self = shared_from_this(), piece = std::move(to_disk.bytes), file = to_disk.file, may_stay = to_disk.may_stay,
       owner = memory_owner_, served = served_, context = *request_context()]() mutable {
        std::optional<Response> refused;
        bool kept = false;
        {
          // The request's context without the request's time: the body has
          // its own timeout, which the transport keeps.
          const host::runtime::ContextScope scope(std::move(context));
          try {
            if (!*file) {
              // Made with the first piece: a declared body's with the room
              // it was admitted with at its head, a chunked one's admitted
              // now. Its descriptor counts with the connections: with none
              // to spare the body is refused here, but for one that may
              // stay in memory, which closes no one's connection for it.
              host::runtime::DescriptorSlot slot =
                  may_stay ? self->server_.take_free_spool_file_slot() : self->server_.take_spool_file_slot();
              // Nor does the spool refuse it a file, or count a refusal,
              // where the owner has no room in it: the body stays.
              if (slot && may_stay &&
                  host::runtime::spool().shares().admit(owner) != host::runtime::PermitRefusal::none) {
                slot = {};
              }
              if (slot) {
                *file = host::runtime::spool().open(std::move(*file), owner, host::runtime::HeldFor::request_body,
                                                    std::move(slot));
              } else {
                kept = true;
              }
            }
            if (!kept) file->append(piece);
          } catch (const host::runtime::WorkStopped& e) {
            // Counted at its point where it was refused.
            if (may_stay) {
              kept = true;
            } else {
              refused = stop_answer(e).to_response();
            }
          } catch (const std::exception& e) {
            host::logger("web")->error("writing a request's body to the spool failed: {}", e.what());
            if (may_stay) {
              kept = true;
            } else {
              refused = error_response(500, "Internal Server Error");
            }
          }
          // A refused body's room goes now, not once its connection gets
          // to it: another body growing into a full spool goes on at once.
          // A kept piece's file, made and then refused the write, goes too.
          if (refused || kept) *file = host::runtime::SpoolFile();
        }
        if (!kept) piece.clear();
        self->hand_back(HandedBack::piece_written, [piece = std::move(piece), file, served, kept,
                                                    refused = std::move(refused)](Connection& connection) mutable {
          // A request answered meanwhile (refused, cut off) takes no more of
          // its body: the piece and the file go.
          if (!connection.phase_.is(Phase::body) || connection.served_ != served || !connection.body_.writing()) return;
          if (kept) {
            connection.body_kept(std::move(piece));
            return;
          }
          connection.body_spooled(std::move(piece), std::move(*file), std::move(refused));
        });
      });
  if (!queued) answer_and_close(busy_answer(server_.executor->capacity()));
  return queued;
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
  body_goes_on(body_.piece_written(std::move(room), std::move(file)));
}

// In the socket share: a stalled body's piece found no file, and is back in
// memory.
void Connection::body_kept(std::string piece) { body_goes_on(body_.piece_kept(std::move(piece))); }

// The body is receiving again once its piece came back: reading, stopped
// for the write (`waited`), goes on from what is buffered, then from the
// socket; a read under way goes on by itself.
void Connection::body_goes_on(bool waited) {
  if (!waited) {
    if (!incoming_.read.idle()) {
      give_back_spare_if_idle();
      return;
    }
    // The peer had sent nothing more when its read began: the room goes,
    // and what filled meanwhile goes to disk, from the read, which is
    // cancelled to look again (it alone may answer a refusal).
    if (!body_.settle_in_memory()) {
      incoming_.read.look_again_when_back();
      beast::error_code ignored;
      socket_.cancel(ignored);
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

// The peer has sent nothing more for now: the body settles (RequestBody::
// settle), and the read buffer keeps no room (but for bytes the body cannot
// take yet). False when the body was answered meanwhile (a write refused
// at its start).
bool Connection::settle_stalled_body() {
  // Empty, the buffer's room goes; holding what the body cannot take yet
  // (a chunk's size line cut short), a room that size.
  incoming_.buffer.shrink_to_fit();
  count_read_room(false);
  return !follow(body_.settle());
}

// Once the body's limit is this caller's: admitted (or refused) whole when
// it will go to disk, then read.
void Connection::continue_body() {
  if (RequestBody::Next admitted = body_.admit(); follow(std::move(admitted))) return;
  // What arrived with the head, when it was left for after the check.
  if (take_body()) return;
  place_.on_pace_until(body_.on_pace_until_asked(Clock::now()));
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
  // body's rest takes a small room), and the read's room is counted before
  // it is made, refused as the body's own room is while none of the body is
  // on disk: counted only once the read came back, a burst of bodies each
  // held a read's room the budget learned of too late to refuse, and past
  // it; made before it was refused, each refused read left a freed room of
  // a body's size behind.
  const std::size_t room = body_.read_room(kHeadReadBytes);
  if (!make_read_room(room, body_.growth_refusable())) return;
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
  server_.roster.waits_on_peer(place_);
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
  // Whose it is, before it holds anything more (a decoding, its place).
  if (!owner_first()) return;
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
  const std::size_t limit = body_.decoding_limit();
  // The coded bytes and what they expand to are held at once: one
  // reservation, so what can never fit that way is refused as such. A coded
  // body that went to disk is read back first, counted as it is.
  auto parts = std::make_shared<RequestBody::Coded>(body_.to_decoder());
  const bool queued = server_.executor->try_run_after_handler(
      [self = shared_from_this(), parts, coding = std::string(coding), limit,
       context = pre_route_context()]() mutable {
        auto refusal = host::runtime::PermitRefusal::none;
        std::string plain;
        InflateResult result = InflateResult::bad;
        std::optional<host::runtime::WorkStopped> stopped;
        std::optional<host::runtime::ContextScope> scope(std::move(context));
        // Kept while this job inflates; the route's own is kept by the route.
        ParseRoom parse_room;
        try {
          host::runtime::stop_if_requester_left();
          refusal = parts->gather(parse_room);
          if (refusal == host::runtime::PermitRefusal::none) {
            result = inflate_body(coding, parts->bytes(), limit, plain, [&](std::size_t more) {
              refusal = parts->grow(more);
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
        parts->decoded(result == InflateResult::ok, plain);
        self->hand_back(HandedBack::body_decoded, [result, refusal, limit, plain = std::move(plain), parts,
                                                   stopped = std::move(stopped)](Connection& connection) mutable {
          if (stopped) {
            connection.answer(stop_answer(*stopped).to_response());
            return;
          }
          connection.decoded(result, refusal, limit, std::move(plain), std::move(parts->held()));
        });
      });
  if (!queued) {
    // The coded bytes went with the job; what counted them goes now.
    parts->held().release();
    answer(busy_answer(server_.executor->capacity()));
  }
}

void Connection::decoded(InflateResult result, host::runtime::PermitRefusal refusal, std::size_t limit,
                         std::string plain, host::runtime::Permit held) {
  RequestBody::Next next = body_.decoded(result, refusal, limit, std::move(plain), std::move(held));
  if (next.what == RequestBody::Next::Do::refuse) {
    answer(std::move(*next.refusal));
    return;
  }
  start_route();
}

}  // namespace vesk::web::http_transport
