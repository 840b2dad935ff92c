#include "web/http_connection_impl.hpp"

#include "host/logging.hpp"
#include "host/runtime/verified_keys.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_limits.hpp"
#include "web/caller_credentials.hpp"
#include "web/exact_room.hpp"

#include <boost/asio/post.hpp>

#include <functional>
#include <mutex>
#include <utility>

namespace vesk::web::http_transport {

// Before a request takes any place (among the requests under way, then a
// lane's thread, a pooled connection, memory past its head), it is its
// owner's: the key it names, verified, else its network. A check of its
// route's that looked at its head settled that already. A key verified
// lately is taken as it stands, with no hop to a carrier (its route's own
// check still runs, and a key refused there is forgotten); one not
// verified lately, whatever the request's framing (no body, or one that
// came with its head), has its route's look at the head first, which
// refuses a caller it does not verify before it holds anything and hands
// what it verified to the route: the request goes on (dispatch) with its
// verdict. A request naming no key is its network's. False when the check
// was started.
bool Connection::owner_first() {
  if (owner_checked_ || host::runtime::MemoryBudget::is_verified(memory_owner_)) return true;
  const std::string_view key = client_key_of(request_.headers);
  if (key.empty()) return true;
  if (host::runtime::verified_lately(key)) {
    // Whose the key check makes it (handler/api_key), its user known only
    // once its route checks that.
    count_under(host::runtime::MemoryBudget::owner_of(key, {}));
    return true;
  }
  check_head(server_.app->head_check(request_));
  return false;
}

void Connection::start_route() {
  request_.body = body_.hand_on();
  // The read buffer's room a body was read through goes with its last byte:
  // a route may wait long (for a pooled database connection), and a burst of
  // such routes would each keep a body's read room, empty, until answered.
  give_back_empty_read_room();
  phase_.enter(Phase::running);
  clear_deadline();
  // Every route runs as a fiber, never in this handler: however short most
  // are, one that computes (a large answer serialized or compressed, a body
  // parsed) before its first wait would hold up every other connection of
  // this socket share. The carrier running this handler starts it once the
  // handler returns (try_run_after_handler), or, with other work waiting,
  // it is queued for any carrier. The job holds the connection through
  // `handover_.held`, so it captures one pointer and needs no allocation.
  handover_.held = shared_from_this();
  std::function<void()> job = [this] {
    const std::shared_ptr<Connection> self = std::move(handover_.held);
    run_route();
  };
  if (!server_.executor->try_run_after_handler(std::move(job))) {
    handover_.held.reset();
    answer(busy_answer(server_.executor->capacity()));
  }
}

// On the route's carrier, in the request's context: its place among the
// requests under way, its owner's (owner_first, and nothing changes that
// owner while the job waits for a carrier), at once when one is free or the
// reserve past the bound has one for this owner; else the request waits its
// turn for one, behind no newcomer (the next that frees goes to the waiting
// owner holding fewest), within the request's time and the bound's own
// wait, its fiber and buffers counted as its owner's memory meanwhile. The
// answer when it is refused (its owner's waiting room full, its wait out,
// its caller gone, or no memory for the waiter). Taken here rather than at
// the hand-off, the place travels with the route's job and the connection
// keeps none of it.
std::optional<Response> Connection::wait_for_place(PlaceUnderWay& under_way) {
  try {
    under_way = server_.under_way->take(memory_owner_, Clock::now() + host::runtime::work_limits().request_timeout);
    return std::nullopt;
  } catch (const host::runtime::WorkStopped& e) {
    return stop_answer(e).to_response();
  }
}

// On the route's carrier. The request counts as under way until its answer
// is made: its place is let go before any of it is sent.
void Connection::run_route() {
  // The request's context, opened with its head: long work (a database
  // statement) may ask whether the caller is still there (the socket stays
  // open, and untouched, until the answer is sent), and what the route holds
  // for the caller counts against its key's share and its user's part of it.
  // The route takes the request's presence along: it ends when the route
  // returns, whoever serves the connection's next request meanwhile.
  ServedPeer serving = [this] {
    std::lock_guard lock(handover_.mutex);
    ServedPeer taken(std::move(*presence_));
    presence_.reset();
    return taken;
  }();
  const host::runtime::ContextScope context(serving.context());
  if (!serving_from_route(&serving)) return;
  // Its place is taken here, where the stop and its peer's leaving reach a
  // request that waits for one (serving_from_route), or it is answered.
  PlaceUnderWay under_way;
  std::optional<Response> refused = wait_for_place(under_way);
  // Admitted here or never: a caller whose held answers fill its share is
  // refused before its route does anything. Once the route has run, its
  // answer goes out, whatever it holds.
  ParseRoom parse_room;
  if (refused) {
    // Turned away from the requests under way: its route never runs.
  } else if (body_.spooled()) {
    // A body that has arrived is not refused for the memory its caller holds
    // now: it waits for room to be read back, which is its admission. Still
    // the transport's own work, before any interim answer may go out.
    refused = load_spooled_body(parse_room);
  } else if (const host::runtime::PermitRefusal full = share_too_full_for(0); full != host::runtime::PermitRefusal::none) {
    refused = counted_memory_answer(full, host::runtime::HeldFor::answer);
  }
  if (outgoing_.shape().minor_version >= 1) serving.allow_interim();
  // The body's room is lent to the route, which may give it back with the
  // body's text once it is done with it (Request::give_back_body).
  request_.body_room = &body_.handed_on_room();
  Response response = refused ? std::move(*refused) : server_.app->handle(request_);
  request_.body_room = nullptr;
  // A route that gave its body back kept its stack counted while it ran; it
  // has returned. (A body the route moved elsewhere, a stream's producer,
  // stays counted.)
  host::runtime::Permit& room = body_.handed_on_room();
  if (request_.body_given_back) room.release();
  parse_room.release();
  // What the route made its answer of (an SQL statement's rows) and kept
  // counted for it: held here until the answer is counted, then let go.
  host::runtime::Permit made_of =
      request_.verified_owner ? request_.verified_owner->kept_for_answer() : host::runtime::Permit();
  // The route may have verified the caller's key: its answer is that key's.
  if (const auto verified = request_.verified_owner ? request_.verified_owner->owner() : std::nullopt) {
    memory_owner_ = *verified;
    count_own_memory_under(*verified);
  }
  // The answer is touched only once the stop can no longer answer in its
  // place (tell_stopped, in the socket share).
  if (!serving_from_route(nullptr)) return;
  outgoing_.move_to(memory_owner_);
  serving.answering();
  if (response.is_streaming() && !outgoing_.shape().head_only && response.status >= 100 && response.status <= 599) {
    // A stream counts its chunks as it writes them.
    made_of.release();
    stream_answer(std::move(response), under_way);
    return;
  }
  // The request's body has served its route: it is not held beside the
  // answer while that goes out.
  give_back_room(request_.body);
  body_.let_go();
  // Made by work already done, so counted past any share rather than
  // refused: refusing would not free it, and would tell the caller that
  // work which happened did not. Counted before any of it is sent: a peer
  // that has read its head may ask again at once, and that request's check
  // must find this answer held.
  outgoing_.make(response, request_);
  made_of.release();
  // A peer that has its answer may send its next request at once, on this
  // connection or another: the request ends before its answer goes out,
  // never after, or the next one could find it still under way and be
  // refused as busy by a server that is done with it.
  under_way.release();
  // Nothing else touches the socket while the route runs, so the answer is
  // sent from here at once, without waiting for the socket share; only
  // what the kernel cannot take now is left to it (its one send loop).
  mark_answer_start();
  (void)send_answer(SendPass::taken_now);
  if (outgoing_.all_sent() && wait_from_route()) return;
  // What the peer did not take now waits for it on disk, not in memory.
  if (!outgoing_.all_sent()) {
    (void)outgoing_.spool_unsent(memory_owner_, [this] { return server_.take_spool_file_slot(); });
  }
  hand_back(HandedBack::route_done, [](Connection& connection) {
    if (connection.outgoing_.all_sent()) {
      connection.finish_request();
    } else {
      connection.write_answer();
    }
  });
}

// On the route's carrier, once the request is admitted: a body that waited
// on disk while it arrived is read into memory for its route, counted from
// now as the body it is; the spool's bytes are given back. The answer, when
// the budget has no room for it (or the disk fails it) and the route is not
// to run.
std::optional<Response> Connection::load_spooled_body(ParseRoom& parse_room) {
  try {
    if (const auto refusal = body_.read_back(request_.body, parse_room); refusal != host::runtime::PermitRefusal::none) {
      return memory_answer(refusal);
    }
    return std::nullopt;
  } catch (const host::runtime::WorkStopped& e) {
    return stop_answer(e).to_response();
  } catch (const std::exception& e) {
    host::logger("web")->error("reading a request's body back from the spool failed: {}", e.what());
    return error_response(500, "Internal Server Error");
  }
}

// On the route's carrier, under the hand-over lock: `serving` is the route's
// presence while it runs, null once it answers. False when the stop cut
// the request first: the peer was told so, and the connection ends.
bool Connection::serving_from_route(ServedPeer* serving) {
  std::lock_guard lock(handover_.mutex);
  if (handover_.cut_before_answer) {
    handover_.serving = nullptr;
    asio::post(socket_share_.context, [self = shared_from_this()] { self->close_now(); });
    return false;
  }
  handover_.serving = serving;
  if (serving == nullptr) handover_.answer_begun_for = served_;
  return true;
}

// On the route's carrier, once the whole answer is sent: starts waiting for the
// connection's next request from here, so the socket share is not woken
// just to do that. Only the plain case (kept alive, nothing buffered, not
// stopping) is done here; false leaves everything to the socket share.
bool Connection::wait_from_route() {
  std::lock_guard lock(handover_.mutex);
  if (!keep_alive_ || server_.stopping || incoming_.buffer.size() > 0) return false;
  // Until the read below completes the socket share touches nothing of this
  // connection but what its timer looks at (the deadline and the phase,
  // both atomic) and, under this lock, what the stop does; then only on its
  // own thread.
  reset_request();
  set_later_deadline(std::chrono::seconds(server_.settings.keep_alive_seconds));
  wait_for_head();
  return true;
}

}  // namespace vesk::web::http_transport
