#include "web/http_connection_impl.hpp"

#include "host/runtime/work_context.hpp"
#include "host/runtime/work_limits.hpp"
#include "web/caller_credentials.hpp"
#include "web/head_claim.hpp"
#include "web/key_lookups.hpp"
#include "web/target.hpp"
#include "web/trusted_proxies.hpp"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace vesk::web::http_transport {

namespace {

// Makes `permit` hold exactly `bytes`: less is given back; more is admitted
// while the share has it when `refusable` (nothing more held when refused),
// else only counted.
host::runtime::PermitRefusal hold_exactly(host::runtime::Permit& permit, std::size_t bytes, bool refusable) {
  const std::size_t held = permit.bytes();
  if (bytes < held) permit.shrink(held - bytes);
  if (bytes <= held) return host::runtime::PermitRefusal::none;
  if (!refusable) {
    permit.grow_admitted(bytes - held);
    return host::runtime::PermitRefusal::none;
  }
  return permit.try_grow(bytes - held);
}

}  // namespace

// Holds `bytes` of the head's `part` past what every connection keeps: under
// the claim on the key the head names while one is pending, else in
// `permit`, against the request's owner, as hold_exactly does. A head that
// may be claimed is, once its address has no room left for it (its part of
// the unverified pool, or the pool, full): until then it costs no check
// before its route. So is one whose address, with room when looked at, is
// refused when its bytes are taken: other heads of the address took the
// room meanwhile, or the budget's total is full. A claim on a name no check
// verified lately finding no room has its key checked first
// (check_claimed_key): the head waits for the verdict (refused here, with
// the claim checking its key), and is read on with it. A claim finding no
// room otherwise is taken back first, and the bytes go the address's way.
host::runtime::PermitRefusal Connection::hold_head_room(HeadClaim::Part part, host::runtime::Permit& permit,
                                                        std::size_t bytes, bool refusable) {
  if (!incoming_.claim.pending()) {
    const bool may_claim = refusable && incoming_.claim.allowed();
    if (!may_claim || bytes <= permit.bytes() ||
        host::runtime::memory_budget().room_within_share(permit.owner()) >= bytes - permit.bytes()) {
      const auto refusal = hold_exactly(permit, bytes, refusable);
      if (refusal == host::runtime::PermitRefusal::none || !may_claim) return refusal;
    }
    // What the head holds already is the claim's from now on: counted there
    // before it is given back here, so the count never dips. Whether the key
    // it names was verified lately says where the claim holds it.
    incoming_.claim.begin({incoming_.room_held.bytes(), incoming_.head_held.bytes()}, incoming_.buffered());
    incoming_.room_held.release();
    incoming_.head_held.release();
  }
  if (incoming_.claim.hold(part, bytes, refusable)) return host::runtime::PermitRefusal::none;
  if (refusable && check_claimed_key()) {
    // Verified lately meanwhile: held on the key's share, as it is now.
    if (!incoming_.claim.checking_key() && incoming_.claim.hold(part, bytes, refusable)) {
      return host::runtime::PermitRefusal::none;
    }
    if (incoming_.claim.checking_key()) return host::runtime::PermitRefusal::unverified;
  }
  if (const auto refusal = take_back_claim(); refusal != host::runtime::PermitRefusal::none) return refusal;
  return hold_exactly(permit, bytes, refusable);
}

// Room for heads is short, and the claim's head names a key no check
// verified lately: a real key not seen since the server started (or since it
// was forgotten) would be refused as a name nobody issued is. So its key is
// checked now (KeyLookups: one check a name at a time, a bounded count of
// names at once), and the head waits for the verdict without reading more,
// within its head time (claimed_key_checked). True when the check is under
// way, or found the key verified lately meanwhile (the claim then held on
// its share already); false when the key cannot be checked (none named yet,
// no check to ask, refused lately, too many names checked at once): the
// claim goes its address's way.
bool Connection::check_claimed_key() {
  if (!incoming_.claim.may_check_key()) return false;
  const std::string_view key = client_key_named(incoming_.buffered());
  const std::shared_ptr<const KeyCheck> check = server_.app->key_check();
  if (key.empty() || !check || !server_.executor) {
    incoming_.claim.checks_key(false);
    return false;
  }
  const KeyLookups::Asked asked = server_.key_lookups.ask(
      key, check, *server_.executor, [self = shared_from_this(), name = std::string(key)](bool verified) {
        self->hand_back(HandedBack::key_checked,
                        [verified, name](Connection& connection) { connection.claimed_key_checked(verified, name); });
      });
  incoming_.claim.checks_key(asked == KeyLookups::Asked::waits);
  if (asked == KeyLookups::Asked::verified_lately) incoming_.claim.key_checked(true, key);
  return asked != KeyLookups::Asked::not_checked;
}

// In the socket share: the check of the key a waiting head names is in. The
// head is read on from where it waited, its claim held on the key's share
// when the key verified; what no room is found for then goes its address's
// way, as before the check.
void Connection::claimed_key_checked(bool verified, const std::string& key) {
  // Answered or closed meanwhile (its head time ran out, the server stops):
  // nothing waits for the verdict.
  if (!phase_.is(Phase::head) || !incoming_.claim.checking_key()) return;
  incoming_.claim.key_checked(verified, key);
  read_head();
}

// The claim ends unconfirmed (its key did not verify, its head grew past
// kClaimedHeadBytes, or claims have no room): what it held is the request's
// owner's, its address's part of the unverified pool, admitted while that
// has room. Refused, all of it is counted there still, as bytes that exist,
// and the refusal is answered by the caller.
host::runtime::PermitRefusal Connection::take_back_claim() {
  const HeadClaim::Parts parts = incoming_.claim.end();
  const std::size_t room = incoming_.room_held.bytes() + parts[static_cast<std::size_t>(HeadClaim::Part::read_room)];
  const std::size_t strings = incoming_.head_held.bytes() + parts[static_cast<std::size_t>(HeadClaim::Part::strings)];
  auto refusal = hold_exactly(incoming_.room_held, room, true);
  if (refusal == host::runtime::PermitRefusal::none) refusal = hold_exactly(incoming_.head_held, strings, true);
  if (refusal != host::runtime::PermitRefusal::none) {
    (void)hold_exactly(incoming_.room_held, room, false);
    (void)hold_exactly(incoming_.head_held, strings, false);
  }
  return refusal;
}

// The claim ends, what it held counted as it stands against the request's
// owner: the caller its check verified, or, for a request answered and
// ended meanwhile, its address, whose pool it no longer waits on.
void Connection::keep_claimed_room() {
  if (!incoming_.claim.pending()) return;
  const HeadClaim::Parts parts = incoming_.claim.parts();
  // Counted here before it is given back there: the count never dips.
  incoming_.room_held.grow_admitted(parts[static_cast<std::size_t>(HeadClaim::Part::read_room)]);
  incoming_.head_held.grow_admitted(parts[static_cast<std::size_t>(HeadClaim::Part::strings)]);
  incoming_.claim.release();
}

// The check of a head held under a claim is in: what the claim holds is the
// caller's it verified (count_under made the request theirs), or, with
// nobody verified (a route open to anyone, a key that is no key), taken
// back. False when the address then has no room for it (answered).
bool Connection::settle_claim(bool verified) {
  if (!incoming_.claim.pending()) return true;
  if (verified) {
    keep_claimed_room();
    return true;
  }
  if (const auto refusal = take_back_claim(); refusal != host::runtime::PermitRefusal::none) {
    answer_and_close(memory_answer(refusal));
    return false;
  }
  return true;
}

// A head that names a client key may be held under a claim on that key
// (head_claim.hpp, hold_head_room) while it may hold more than every
// connection keeps: while it is still coming (its next read's room), or once
// it is in, longer than a usual head. Past kClaimedHeadBytes a claim is
// taken back. False when its address has no room for what the claim held
// (answered).
bool Connection::claim_head_room(std::string_view head, bool whole) {
  if (incoming_.claim.pending()) {
    if (head.size() <= kClaimedHeadBytes) return true;
    if (const auto refusal = take_back_claim(); refusal != host::runtime::PermitRefusal::none) {
      answer_and_close(memory_answer(refusal));
      return false;
    }
    return true;
  }
  incoming_.claim.allow(head.size() <= kClaimedHeadBytes && (!whole || head.size() > kKeptHeadBytes) &&
                        names_client_key(head));
  return true;
}

// Counts the read buffer's room beyond what every connection keeps (a
// head's read) against the connection's address: a long head while it is
// read, pipelined requests waiting behind the one served. A head's room,
// and a body's read room before the read, is admitted while the share has
// it (false when refused, and answered); what is kept after a request is
// held already, and only counted. `capacity`: the buffer's room to count,
// its own unless given (make_read_room's, before it is made).
bool Connection::count_read_room(bool refusable, std::optional<std::size_t> capacity) {
  const std::size_t counted = capacity.value_or(incoming_.buffer.capacity());
  const std::size_t room = counted > kKeptIdleBytes ? counted - kKeptIdleBytes : 0;
  const auto refusal = hold_head_room(HeadClaim::Part::read_room, incoming_.room_held, room, refusable);
  if (refusal == host::runtime::PermitRefusal::none) return true;
  // Its key is being checked: the head waits as it stands, read on with the verdict.
  if (incoming_.claim.checking_key()) return false;
  // The room made for the refused read goes with it: kept, it would stand
  // uncounted while a slow peer takes the refusal.
  incoming_.buffer.shrink_to_fit();
  (void)count_read_room(false);
  answer_and_close(memory_answer(refusal));
  return false;
}

// Room in the read buffer for a read of `room` bytes, counted before it is
// made (count_read_room) as the room the buffer will then have: a read the
// budget refuses never takes it, and a burst of refused reads leaves no
// freed rooms behind for the allocator to keep. False when refused (answered).
bool Connection::make_read_room(std::size_t room, bool refusable) {
  const std::size_t held = incoming_.buffer.size();
  const std::size_t capacity = incoming_.buffer.capacity();
  // Too small, the buffer is made anew for what it holds and the read, and
  // at least twice what it holds (beast::flat_buffer::prepare).
  const std::size_t after = room <= capacity - held ? capacity : std::max(2 * held, held + room);
  if (!count_read_room(refusable, after)) return false;
  (void)incoming_.buffer.prepare(room);
  return true;
}

// Counts what the head's strings hold (`room`) past a usual head's against
// the connection's address, as the read room is counted: admitted while the
// share has it before the head is parsed (false when refused, and
// answered), and only counted once the strings are made.
bool Connection::count_head_room(std::size_t room, bool refusable) {
  const auto refusal = hold_head_room(HeadClaim::Part::strings, incoming_.head_held,
                                      room > kKeptHeadBytes ? room - kKeptHeadBytes : 0, refusable);
  if (refusal == host::runtime::PermitRefusal::none) return true;
  if (incoming_.claim.checking_key()) return false;  // waits for its key's check, as above
  answer_and_close(memory_answer(refusal));
  return false;
}

// While a carrier looks at the head or runs the route the connection waits,
// holding no read room it does not fill: a burst of requests queued for
// carriers would each keep an empty read's room, until the next read makes
// one (the body's takes its own size).
void Connection::give_back_empty_read_room() {
  if (incoming_.buffer.size() != 0) return;
  incoming_.buffer.shrink_to_fit();
  count_read_room(false);
}

// Between requests: waits until the peer's next bytes are there, holding
// no read buffer meanwhile (an idle connection keeps next to nothing), and
// reads them into one made then. Also from the carrier of a route that owns
// the connection, as its last step (wait_from_route).
void Connection::wait_for_head() {
  incoming_.buffer.shrink_to_fit();  // empty: gives its room back
  count_read_room(false);
  // Waiting for a request none of which has come, it brings least of all
  // connections: the first the listener closes for another's room.
  server_.roster.waits_for_request(place_);
  socket_.async_wait(tcp::socket::wait_read,
                     in_storage(io_storage_, [self = shared_from_this()](beast::error_code ec) {
                       // Closed, or told to come back (its wait cancelled):
                       // what comes is that answer's to read.
                       if (!self->phase_.is(Phase::head)) return;
                       if (ec) {
                         self->read_failed(ec);
                         return;
                       }
                       self->head_ready();
                     }));
}

// In the socket share: the next head's first bytes are there to read.
void Connection::head_ready() {
  if (!server_.roster.wait_over(place_)) {
    // Picked to make room meanwhile: its close is on its way; or, picked
    // below the cap, it is told to come back, and its request is not read.
    if (place_.told_to_come_back()) {
      tell_to_come_back();
      return;
    }
    close_now();
    return;
  }
  const auto room = incoming_.buffer.prepare(kHeadReadBytes);
  const ssize_t n = ::recv(socket_.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    wait_for_head();
    return;
  }
  if (n <= 0) {
    // The peer closed (or lost) its connection between requests.
    close_now();
    return;
  }
  incoming_.buffer.commit(static_cast<std::size_t>(n));
  // The idle wait is over: the whole head must now arrive in time (on
  // trial, within the trial's own).
  incoming_.head_started = true;
  if (on_trial_) {
    server_.roster.trial_head_started(place_);
  } else {
    set_deadline(std::chrono::seconds(server_.settings.read_timeout_seconds));
  }
  try {
    read_head();
  } catch (const std::exception& e) {
    fail_connection(e);
  }
}

void Connection::read_head() {
  const std::string_view data = incoming_.buffered();
  if (data.empty()) {
    wait_for_head();
    return;
  }
  const auto end = data.find("\r\n\r\n", incoming_.scanned > 3 ? incoming_.scanned - 3 : 0);
  const bool whole = end != std::string_view::npos;
  if (!claim_head_room(whole ? data.substr(0, end + 4) : data, whole)) return;
  if (!count_read_room(true)) return;
  if (!whole) {
    if (data.size() > server_.max_head_bytes) {
      answer_and_close(error_response(431, "Request Header Fields Too Large"));
      return;
    }
    // The room for the next read is counted before a byte is read into it:
    // counted once the read came back, a burst of long heads each held a
    // room the budget learned of too late to refuse.
    if (!make_read_room(kHeadReadBytes, true)) return;
    keep_head_pace(data.size());
    read_more(kHeadReadBytes, [this] {
      if (!server_.roster.wait_over(place_)) {
        // Picked to make room meanwhile: its close is on its way.
        close_now();
        return;
      }
      read_head();
    });
    return;
  }
  incoming_.scanned = 0;
  // The head's strings are made of its bytes, and take about as much room:
  // admitted before they are made, beside the read room they are made from.
  const std::size_t head_bytes = end + 4;
  if (!count_head_room(head_bytes, true)) return;
  // The head's room is admitted: what it holds from here on is only counted.
  incoming_.claim.allow(false);
  const HeadRefusal refusal = parse_request_head(data.substr(0, head_bytes), incoming_.head, server_.limits);
  incoming_.buffer.consume(head_bytes);
  // The head is in its strings now, counted as they are: the room a long
  // head was read into goes, but for the bytes after it.
  if (incoming_.buffer.capacity() > kHeadReadBytes) incoming_.buffer.shrink_to_fit();
  count_read_room(false);
  count_head_room(head_strings_room(incoming_.head.target, incoming_.head.headers), false);
  if (refusal.status != 0) {
    // The rest of the stream cannot be framed any more: answer and close.
    answer_and_close(error_response(refusal.status, refusal.detail));
    return;
  }
  begin_request();
}

// A head partly in, `in` bytes of it so far, waits for the rest: the
// listener may close it for another's room while it is far behind its pace.
// A head is judged as a body is (BodyPace), at the same rate: the same peer
// sends both over the same link, so a head is never held to more than a
// body. Its one window is the head time, by whose end it must be in anyway;
// its size limit is its most bytes. The head time and that limit still bound
// the whole head (one as long as its limit would need more than 6 KiB a
// second to be in within the default 10 s), and the pace never cuts one: it
// only says which head, a byte now and then, makes room at the cap.
void Connection::keep_head_pace(std::size_t in) {
  const auto now = Clock::now();
  if (incoming_.scanned == 0) {
    incoming_.head_pace.start(now, std::chrono::seconds(server_.settings.read_timeout_seconds),
                              server_.max_head_bytes);
  }
  incoming_.head_pace.took(in - incoming_.scanned, now);
  incoming_.scanned = in;
  place_.on_pace_until(incoming_.head_pace.on_pace_until());
  server_.roster.waits_on_peer(place_);
}

// Takes the request just read into `incoming_.head`, its strings' room too.
void Connection::begin_request() {
  ++served_;
  keep_alive_ = incoming_.head.keep_alive && served_ < server_.settings.keep_alive_max_requests;

  request_.method.swap(incoming_.head.method);
  split_owned_target(incoming_.head.target, request_.query_string);
  request_.path = decode_owned_path(std::move(incoming_.head.target));
  request_.query_params = parse_query(request_.query_string);
  request_.headers = std::move(incoming_.head.headers);
  // Behind a trusted proxy the caller is the one it names: the limits kept
  // per address (the memory share below, sign-ins) are that caller's.
  request_.remote_address = server_.proxies.peer_address(peer_address_, request_.headers);
  request_.remote_port = peer_port_;
  request_.request_id = new_request_id();
  owner_checked_ = false;
  // Until a check verifies its key, a request's bytes are its address's to
  // pay, in the pool of unverified callers: a credential nobody checked yet
  // earns no share of its own, and every spelling of one address is one.
  memory_owner_ = request_.remote_address == peer_address_
                      ? peer_owner_
                      : host::runtime::MemoryBudget::address_owner(address_share_key(request_.remote_address));
  body_.begin(memory_owner_, server_.settings.body_memory_bytes);
  body_.frame(incoming_.head,
              {.server_limit = server_.settings.max_body_bytes,
               .public_limit = server_.settings.max_public_body_bytes,
               .max_head_bytes = server_.max_head_bytes,
               .window = std::chrono::seconds(server_.settings.body_timeout_seconds)});
  // The read buffer's room too, while this request is read and answered: a
  // caller behind a trusted proxy pays for its own, not the proxy's address.
  incoming_.room_held.move_to(memory_owner_);
  incoming_.head_held.move_to(memory_owner_);
  outgoing_.begin(AnswerShape{keep_alive_, request_.method == "HEAD", incoming_.head.minor_version}, memory_owner_);
  // One key and one bearer, the last sent, for every reader of either.
  keep_last_credentials(request_.headers);
  // The request's context, opened once: the check of its head, the decoding
  // of its body and its route all run in it.
  {
    std::lock_guard lock(handover_.mutex);
    presence_.emplace(socket_.native_handle(), false, memory_owner_, request_.request_id,
                      [this] { return server_.take_socket_watch_slot(); });
  }

  // A claim holding nothing has nothing for a check to settle.
  if (incoming_.claim.pending() && incoming_.claim.parts() == HeadClaim::Parts{}) incoming_.claim.release();
  // Refused, or with no body complete already, or to be read from now on.
  if (RequestBody::Next opened = body_.open(Clock::now()); opened.what != RequestBody::Next::Do::read_more) {
    // On trial past the cap, nothing but a refusal goes on before its check.
    if (on_trial_ && opened.what != RequestBody::Next::Do::refuse) {
      check_on_trial();
      return;
    }
    // A head held on the strength of the key it names goes to no route
    // before its check settles what it holds.
    if (opened.what == RequestBody::Next::Do::complete && incoming_.claim.pending()) {
      check_claimed_head();
      return;
    }
    (void)follow(std::move(opened));
    return;
  }
  if (on_trial_) {
    check_on_trial();
    return;
  }
  phase_.enter(Phase::body);
  keep_pace(body_.pace());
  // A plain body that is all here already, and no larger than a route open
  // to anyone takes, goes straight to the route. One still to come, one
  // larger, or one to be decoded (a few bytes can inflate to the whole
  // limit), waits for the route's look at the head: a caller it refuses, or
  // a request no route takes, never has the body read or decoded, and a
  // caller without a valid key (of a public route too) gets only the room
  // it can need.
  if (!content_coded() && !incoming_.claim.pending() && take_body()) return;
  if (HeadCheck check = server_.app->head_check(request_)) {
    check_head(std::move(check));
    return;
  }
  if (!settle_claim(false)) return;
  if (RequestBody::Next resolved = body_.resolve_limit(false, std::nullopt); follow(std::move(resolved))) return;
  continue_body();
}

// A head with no body, held under a claim: its route's check runs first, as
// for a body still to come, and the route runs once the claim is settled.
void Connection::check_claimed_head() {
  if (HeadCheck check = server_.app->head_check(request_)) {
    check_head(std::move(check));
    return;
  }
  if (settle_claim(false)) dispatch();
}

// What a job the transport starts for the request before its route (the
// check of its head, the decoding of its body) runs in: the request's
// context, within the request's time (VESK_REQUEST_TIMEOUT_SECONDS) as the
// route is, so a look-up it makes on a lane stops when the peer hangs up or
// the time runs out, and logs under the request's id.
host::runtime::WorkContext Connection::pre_route_context() {
  std::lock_guard lock(handover_.mutex);
  return presence_->context().with_time(host::runtime::work_limits().request_timeout);
}

std::optional<host::runtime::WorkContext> Connection::request_context() {
  std::lock_guard lock(handover_.mutex);
  if (!presence_) return std::nullopt;
  return presence_->context();
}

// The route's look at the head runs on a carrier, like the route itself,
// in the request's context (pre_route_context); its verdict comes back to
// the socket share.
void Connection::check_head(HeadCheck&& check) {
  phase_.enter(Phase::checking);
  clear_deadline();
  give_back_empty_read_room();
  const bool queued = server_.executor->try_run_after_handler([self = shared_from_this(), check = std::move(check),
                                                    context = pre_route_context()]() mutable {
    HeadVerdict verdict;
    std::optional<host::runtime::ContextScope> scope(std::move(context));
    try {
      verdict = check(self->request_);
    } catch (...) {
      verdict.refusal = error_response(500, "Internal Server Error");
    }
    scope.reset();
    self->hand_back(HandedBack::head_verdict,
                    [verdict = std::move(verdict)](Connection& connection) mutable {
                      connection.take_verdict(std::move(verdict));
                    });
  });
  if (!queued) answer_and_close(busy_answer(server_.executor->capacity()));
}

// In the socket share: the check refused the request, or the body is read
// under what the check found.
void Connection::take_verdict(HeadVerdict&& verdict) {
  owner_checked_ = true;
  if (verdict.refusal) {
    // A body still to come is never read: the connection ends. One all
    // here (or none) leaves the stream framed for the next request.
    if (body_.state() == RequestBody::State::complete && !on_trial_) {
      answer(std::move(*verdict.refusal));
    } else {
      answer_and_close(std::move(*verdict.refusal));
    }
    return;
  }
  // A key the check verified (and its user) is the one the body counts
  // against, and the route takes the check's verdict as it stands.
  if (verdict.passed.memory_owner) count_under(*verdict.passed.memory_owner);
  // On trial past the cap: a verified key takes a slot, or it is told to
  // come back as any turned away.
  if (on_trial_ && !(verdict.passed.memory_owner && take_slot_on_trial())) {
    answer_turned_away();
    return;
  }
  if (!settle_claim(verdict.passed.memory_owner.has_value())) return;
  request_.verified = std::move(verdict.passed.verified);
  // A head with no body was checked for its claim alone: its route is next.
  if (body_.state() == RequestBody::State::complete) {
    dispatch();
    return;
  }
  // The body is held to what this caller's route takes, or refused; what
  // its route does with it decides what it can ever fit beside.
  if (RequestBody::Next resolved = body_.resolve_limit(verdict.open, verdict.max_body_bytes, verdict.parses_body);
      follow(std::move(resolved))) {
    return;
  }
  // The body's time counts from its head, the check included.
  phase_.enter(Phase::body);
  set_deadline_at(body_.pace().due);
  continue_body();
}

// The request's bytes, and its work, count from now on against the share of `owner`.
void Connection::count_under(host::runtime::MemoryOwner owner) {
  memory_owner_ = owner;
  {
    std::lock_guard lock(handover_.mutex);
    if (presence_) presence_->counted_under(owner);
  }
  body_.move_to(owner);
  incoming_.room_held.move_to(owner);
  incoming_.head_held.move_to(owner);
  outgoing_.move_to(owner);
  count_own_memory_under(owner);
}

}  // namespace vesk::web::http_transport
