#pragma once
// One HTTP connection: the class every http_connection*.cpp file defines a
// part of. Private to those files; the listener knows only http_connection.hpp.
//
//   http_connection.cpp           the connection's lifecycle: start, between requests, the listener's calls
//   http_connection_options.cpp   the socket options a connection starts with, set on the listener
//   http_connection_head.cpp      reading and checking a request's head
//   http_connection_body.cpp      reading a body: plain, chunked, content-coded, after 100-continue;
//                                 its pieces to the spool lane and back
//   http_connection_route.cpp     the hand-off of a request to a carrier, where its route runs
//   http_connection_answer.cpp    writing answers, from the carrier and from the socket share, streamed too
//   http_connection_deadline.cpp  the per-connection timer that enforces its deadlines
//   http_connection_close.cpp     closing, lingering, draining, and the server's stop
//
// Its state, by job (each part says who may touch it):
//
//   http_connection_phase.hpp     where the connection is in serving a request
//   http_incoming_request.hpp     the request being read: buffer, head, the read under way
//   http_request_body.{hpp,cpp}   the request's body: its states, framing, limit and pace, its piece in
//                                 memory, spare room, the piece on its way to disk, its spool file, its
//                                 read-back and let-go; it answers what the connection does next
//   http_outgoing_answer.{hpp,cpp} the answer being written: its states, head, body in memory,
//                                 spooled or streamed, what is sent of it, its permit and let-go
//   http_deadline_clock.hpp       the deadline and the timer that enforces it
//   http_route_handover.hpp       where a route's carrier and the socket share meet, under one lock
//   http_handed_back.hpp          the steps a carrier's job hands back to the socket share
//   connection_roster.hpp         the connections the listener may close to make room
//   http_op_storage.hpp           the storage each socket operation is allocated in
//
// Two roles touch a connection: the socket share (its handlers, one at a
// time, whichever carrier runs them) and, while a route runs, that route's
// carrier, which owns the connection from the hand-off until its answer is
// written or handed back.

#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "web/connection_own_memory.hpp"
#include "host/runtime/thread_safety.hpp"
#include "web/content_coding.hpp"
#include "web/exact_room.hpp"
#include "web/headers.hpp"
#include "web/http_answer_writer.hpp"
#include "web/http_connection.hpp"
#include "web/http_connection_phase.hpp"
#include "web/http_deadline_clock.hpp"
#include "web/http_handed_back.hpp"
#include "web/http_incoming_request.hpp"
#include "web/http_op_storage.hpp"
#include "web/http_outgoing_answer.hpp"
#include "web/http_request_body.hpp"
#include "web/http_route_handover.hpp"
#include "web/http_transport_refusals.hpp"
#include "web/peer_presence.hpp"
#include "web/request.hpp"
#include "web/response.hpp"
#include "web/stop_answer.hpp"
#include "web/transfer_pace.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::web::http_transport {

// A read asks for at least this much room; bodies are read in larger steps
// (kBodyReadBytes, http_request_body.hpp).
constexpr std::size_t kHeadReadBytes = 4 * 1024;
// What a kept-alive connection holds while it waits for its next head, all
// told (itself, the strings of its last head and the room of its last
// answer's head kept for the next ones): no read buffer and no body room,
// so thousands of idle connections hold little memory. The read buffer is
// made once the next head's bytes are there to read; up to this much of it
// is every connection's own, what a longer head takes counts against its
// address.
constexpr std::size_t kKeptIdleBytes = 4 * 1024;
// The strings of a head up to this size are kept for the connection's next
// one: a usual head's, so that serving it allocates nothing, while what a
// connection keeps between requests stays within kKeptIdleBytes. What a
// longer head's strings take counts against its address.
constexpr std::size_t kKeptHeadBytes = 1536;

// The heap room the strings of a head hold: its target and its fields.
[[nodiscard]] std::size_t head_strings_room(const std::string& target, const Headers& headers) noexcept;

// What the kernel may queue of an answer beyond the bytes in flight
// (TCP_NOTSENT_LOWAT).
constexpr std::size_t kUnsentQueueBytes = 128 * 1024;
// An answer is sent this much at a time at most before the socket share's
// other connections get a turn.
constexpr std::size_t kAnswerTurnBytes = 4 * 1024 * 1024;

// A request's place among the requests under way (ServerState::under_way,
// bounded by VESK_HTTP_QUEUE_LIMIT), taken for its owner as its route's job
// starts on a carrier, at once when one is free or once its turn comes,
// until release(): its route's answer is made and about to go out. Let go
// when it goes, however the route's job ends.
using PlaceUnderWay = host::runtime::FairQueue::Unit;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `turned_away`: past the cap it names, answered 503 and closed; or,
  // `on_trial`, first asked its request, and served in the place of a
  // connection without a verified key should its route's check verify one
  // (ServerState::on_trial).
  Connection(ServerState& server, AsioSocketShare& share, Socket socket, std::string peer_address, int peer_port,
             std::optional<host::runtime::ShedAt> turned_away, bool on_trial = false)
      : server_(server),
        socket_share_(share),
        socket_(std::move(socket)),
        peer_address_(std::move(peer_address)),
        peer_port_(peer_port),
        turned_away_(turned_away),
        on_trial_(on_trial && turned_away),
        peer_owner_(host::runtime::MemoryBudget::address_owner(address_share_key(peer_address_))),
        own_memory_(host::runtime::MemoryOwner{}),
        clock_(share.context) {}

  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();
  // Immutable from its start: readable from any thread.
  [[nodiscard]] const std::string& peer_address() const noexcept { return peer_address_; }

  // The server's stop (http_connection_close.cpp).
  void stop_if_waiting() VESK_EXCLUDES(handover_.mutex);
  bool cut() VESK_EXCLUDES(handover_.mutex);
  // The listener, or the room another caller's work lacked (`why`: the
  // memory budget, or the descriptors connections and spool files share),
  // picked it to make room (http_connection_close.cpp).
  void close_to_make_room(host::runtime::ShedAt why);
  // Turned away past the cap, picked to leave its room there to a newcomer
  // (ConnectionRoster::leaving_away_room): under the server's lock, what it
  // counts there goes now (http_connection.cpp); then, in its share, it
  // goes at once, answered 503 if its head was still coming on trial
  // (http_connection_close.cpp). One whose check is under way is refused
  // when the check ends.
  // `server` is its own, whose lock is held.
  void leaves_away_room(ServerState& server) VESK_REQUIRES(server.mutex);
  void leave_for_newcomer();
  // A check verified `owner` on it: its own memory is that key's from now
  // on, as its kept-alive connections are its caller's to hold.
  void count_own_memory_under(host::runtime::MemoryOwner owner) noexcept {
    if (!host::runtime::MemoryBudget::is_verified(owner)) return;
    own_memory_.count_under(owner);
    server_.roster.keyed(place_);
  }
  // Its own memory, given back ahead of that close; from any thread.
  std::size_t give_back_own_memory() noexcept { return own_memory_.give_back(); }
  // What the connection holds while it waits for its next request, by its
  // own count; nullopt while it serves one (http_connection.cpp).
  [[nodiscard]] std::optional<std::size_t> kept_between_requests() VESK_EXCLUDES(handover_.mutex);

 private:
  // Between requests (http_connection.cpp). The reset runs in the socket
  // share or on the carrier of the route that owns the connection, under
  // the hand-over lock either way, as every close does: neither runs
  // beside the other.
  void reset_request() VESK_REQUIRES(handover_.mutex);
  void keep_request_room();
  void await_request();
  void finish_request();
  [[nodiscard]] std::size_t kept_bytes() const;

  // Past the cap (http_connection.cpp): told so and closed; or, on trial,
  // its route's check asked first, and a slot taken for a verified key.
  void answer_turned_away();
  // The 503 one turned away at `at` (a connection cap) is told.
  [[nodiscard]] Response turned_away_answer(host::runtime::ShedAt at) const;
  // Picked below the cap to make room while it waited for a request, which
  // may be on its way (RosterPlace::told_to_come_back): told to come back
  // rather than cut, once; one whose head began is closed.
  void tell_to_come_back() VESK_EXCLUDES(handover_.mutex);
  // leave_for_newcomer's part in the share.
  void go_for_newcomer();
  // Waiting for its head and no request read: `answer` is its only one.
  void answer_instead_of_head(Response answer);
  void check_on_trial();
  [[nodiscard]] bool take_slot_on_trial();

  // The head (http_connection_head.cpp).
  bool count_read_room(bool refusable, std::optional<std::size_t> capacity = std::nullopt);
  bool make_read_room(std::size_t room, bool refusable);
  bool count_head_room(std::size_t room, bool refusable);
  host::runtime::PermitRefusal hold_head_room(HeadClaim::Part part, host::runtime::Permit& permit, std::size_t bytes,
                                              bool refusable);
  bool claim_head_room(std::string_view head, bool whole);
  host::runtime::PermitRefusal take_back_claim();
  void keep_claimed_room();
  bool settle_claim(bool verified);
  bool check_claimed_key();
  void claimed_key_checked(bool verified, const std::string& key);
  void check_claimed_head();
  void give_back_empty_read_room();
  void wait_for_head();
  void head_ready();
  void read_head();
  void keep_head_pace(std::size_t in);
  void begin_request();
  host::runtime::WorkContext pre_route_context() VESK_EXCLUDES(handover_.mutex);
  // The request's context, as its head opened it (none before a head).
  std::optional<host::runtime::WorkContext> request_context() VESK_EXCLUDES(handover_.mutex);
  void check_head(HeadCheck&& check);
  void take_verdict(HeadVerdict&& verdict);
  void count_under(host::runtime::MemoryOwner owner);

  // The body (http_connection_body.cpp).
  bool take_body();
  bool follow(RequestBody::Next next);
  void keep_pace(const RequestBody::Pace& pace);
  bool spool_piece(RequestBody::PieceToDisk piece);
  void body_spooled(std::string room, host::runtime::SpoolFile file, std::optional<Response> refused);
  void body_kept(std::string piece);
  void body_goes_on(bool waited);
  void give_back_spare_if_idle();
  bool settle_stalled_body();
  void read_body_bytes();
  void wait_for_body();
  void continue_body();
  void read_body();
  void dispatch();
  void decode_body(const std::string& coding);
  void decoded(InflateResult result, host::runtime::PermitRefusal refusal, std::size_t limit, std::string plain,
               host::runtime::Permit held);

  // The route, on a carrier (http_connection_route.cpp).
  [[nodiscard]] bool owner_first();
  void start_route();
  void run_route();
  std::optional<Response> wait_for_place(PlaceUnderWay& under_way);
  std::optional<Response> load_spooled_body(ParseRoom& parse_room);
  bool serving_from_route(ServedPeer* serving) VESK_EXCLUDES(handover_.mutex);
  bool answer_begun() const VESK_REQUIRES(handover_.mutex) { return handover_.answer_begun_for == served_; }
  bool wait_from_route() VESK_EXCLUDES(handover_.mutex);

  // The answer (http_connection_answer.cpp).
  struct SentNow {
    std::size_t bytes = 0;
    bool failed = false;
  };
  SentNow send_now(std::string_view first, std::string_view second);
  void stream_answer(Response response, PlaceUnderWay& under_way);
  bool stream_in_turn(const std::shared_ptr<OutgoingAnswer::StreamTurn>& turn,
                      std::function<void(OutgoingAnswer&)> hand);
  void answer(Response response);
  void answer_and_close(Response response);
  void write_answer();
  void send_answer_on();
  // How far a pass of the one send loop goes: in the socket share, until the
  // answer is sent, waiting for the socket (and the disk) as it must; or
  // only what the kernel takes at once, never waiting and never closing (a
  // route's carrier, the stop's last words).
  enum class SendPass : std::uint8_t { until_sent, taken_now };
  bool send_answer(SendPass pass = SendPass::until_sent);
  void load_answer_window();

  // The timer (http_connection_deadline.cpp).
  void arm(Clock::time_point at);
  void on_timer();
  void look_at_reader();
  // An answer (or a streamed chunk) begins: its time counts from now, or
  // lasts as long as its reader's pace went on from the answer before
  // (mark_answer_start), whichever is later.
  void begin_answer_write() {
    clock_.reader_granted = std::max(Clock::now() + std::chrono::seconds(server_.settings.write_timeout_seconds),
                                     place_.published_pace());
    set_deadline_at(clock_.reader_granted);
  }
  // Before an answer's (or a streamed chunk's) first byte is sent: only what
  // the peer acknowledges from here on counts for it, for its time and its
  // pace; of earlier answers too, since acknowledging what still waits of
  // them in the kernel is its reader reading on.
  void mark_answer_start() {
    clock_.answer_body_from.store(place_.answer_starts(Clock::now()), std::memory_order_relaxed);
  }
  // Of the `n` bytes of the answer the kernel took just now (head, framing
  // and body), `body_bytes` were of its body.
  void reader_took(std::uint64_t body_bytes) { place_.body_handed_to_kernel(body_bytes); }
  // `n` bytes went to the kernel: all that is sent on the socket, so what
  // the peer acknowledged can be told apart from what the kernel still holds.
  void handed_to_kernel(std::size_t n) { place_.handed_to_kernel(n); }

  // Ending (http_connection_close.cpp).
  void tell_stopped();
  void fail_connection(const std::exception& e) noexcept VESK_EXCLUDES(handover_.mutex);
  void read_failed(const beast::error_code& ec);
  void linger();
  void drain();
  void close_now() VESK_EXCLUDES(handover_.mutex);
  void close_locked() VESK_REQUIRES(handover_.mutex);

  // Deadlines (http_deadline_clock.hpp). In the socket share: the
  // connection is closed at `at`.
  void set_deadline_at(Clock::time_point at) {
    clock_.set(at);
    if (at < clock_.armed) arm(at);
  }
  void set_deadline(Clock::duration within) { set_deadline_at(Clock::now() + within); }
  // On the carrier of a route that owns the connection: only a time at least the
  // shortest timeout away may be set from there (the armed timer then fires
  // first and looks again).
  void set_later_deadline(Clock::duration within) { clock_.set(Clock::now() + within); }
  // No deadline while a route or a producer works: they take the time they need.
  void clear_deadline() { clock_.clear(); }

  // Reads more bytes, then calls `next` (or ends the connection on failure).
  // A spool write refused while the read waited cancels it and is answered
  // here instead.
  template <typename Next>
  void read_more(std::size_t room, Next next) {
    auto read = [self = shared_from_this(), next](beast::error_code ec, std::size_t n) {
      self->incoming_.buffer.commit(n);
      ReadUnderWay::Outcome outcome = self->incoming_.read.end();
      if (self->phase_.is(Phase::closed)) return;
      try {
        if (outcome.refused) {
          self->answer_and_close(std::move(*outcome.refused));
          return;
        }
        if (ec) {
          self->read_failed(ec);
          return;
        }
        if (!self->incoming_.head_started && n > 0) {
          // The idle wait is over: the whole head must now arrive in time.
          self->incoming_.head_started = true;
          self->set_deadline(std::chrono::seconds(self->server_.settings.read_timeout_seconds));
        }
        next();
      } catch (const std::exception& e) {
        // Out of memory (or address space) for this peer's bytes: it
        // loses its connection, the server and every other peer go on.
        self->fail_connection(e);
      }
    };
    incoming_.read.begin(false);
    socket_.async_read_some(incoming_.buffer.prepare(room), in_storage(io_storage_, std::move(read)));
  }

  // Which share of the request's key and user is too full to hold `bytes`
  // more (none: within the key's share and the user's part, or holding
  // nothing else, since one answer larger than a share still goes out).
  host::runtime::PermitRefusal share_too_full_for(std::size_t bytes) const {
    return host::runtime::memory_budget().room_for(memory_owner_, bytes);
  }

  // Runs `work` on this connection in the socket share, unless it closed
  // meanwhile: how a job on a carrier (a head check, a spool write, a
  // decoding, a route) hands its outcome back. Whatever `work` throws (no
  // memory for its next step, a state it was not due from) ends the
  // connection there and gives back all it holds, rather than leave it with
  // no read, no answer and, while it waited for the job, no deadline.
  template <typename Work>
  void hand_back(HandedBack step, Work work) {
    asio::post(socket_share_.context, [self = shared_from_this(), step, work = std::move(work)]() mutable {
      if (self->phase_.is(Phase::closed)) return;
      try {
        if (const auto fault = handed_back_fault.load(std::memory_order_relaxed)) fault(step);
        work(*self);
      } catch (const std::exception& e) {
        self->fail_connection(e);
      }
    });
  }

  bool content_coded() const {
    const std::optional<std::string> coding = body_codings(request_.headers);
    return coding && !iequals(*coding, "identity");
  }

  // What of `first` then `second` is left once `sent` bytes of them are.
  static std::pair<std::string_view, std::string_view> unsent_of(std::string_view first, std::string_view second,
                                                                 std::size_t sent) {
    if (sent < first.size()) return {first.substr(sent), second};
    return {std::string_view(), second.substr(sent - first.size())};
  }

  // What every connection of the server shares, and the share whose
  // handlers serve this one.
  ServerState& server_;
  AsioSocketShare& socket_share_;

  // The peer's socket. The socket share reads and writes on it; the carrier
  // of a route that owns the connection sends the route's answer on it (a
  // send_answer pass of what the kernel takes at once) and starts the next
  // head's read (wait_from_route); the stop shuts it down under the
  // hand-over lock while a route runs. Declared
  // before the request's presence, which must end before the descriptor
  // closes.
  Socket socket_;
  OpStorage io_storage_;  // the one read or write under way
  std::string peer_address_;
  int peer_port_;
  // Past the cap it names: answered 503 and closed, no request read.
  // Both change only when a trial ends in a slot (take_slot_on_trial), under
  // the server's lock, which the destructor reads them under.
  std::optional<host::runtime::ShedAt> turned_away_;
  bool on_trial_ = false;
  // It left its room past the cap to a newcomer: counted there no more.
  // Under the server's lock, as the two above.
  bool left_away_room_ = false;
  // Goes once its answer is sent, lingering for nothing (socket share only).
  bool leave_at_once_ = false;
  // Why it was picked to make room (close_to_make_room): what it is told
  // when it is told to come back. Stored by the picker, read in the share.
  std::atomic<host::runtime::ShedAt> room_for_{host::runtime::ShedAt::memory_total};
  // Its place among the connections the listener may close to make room.
  RosterPlace place_;
  // What the peer's bytes count under until a check verifies a key: worked
  // out once, since normalising an address is a parse and a print. Socket
  // share only.
  const host::runtime::MemoryOwner peer_owner_;
  // kConnectionOwnBytes, held from its making to its end, or until it is
  // picked to close for others' room.
  ConnectionOwnMemory own_memory_;

  DeadlineClock clock_;
  ConnectionPhase phase_;
  // For good, its socket closed: by the socket share, under the hand-over
  // lock, so never while a route's carrier hands the connection back.
  bool closed_ VESK_GUARDED_BY(handover_.mutex) = false;

  // The request being served, from its head on: what the route is given,
  // its context (which every job started for it runs in, and which its route
  // takes along), and what its bytes count under. With how many requests the
  // connection has begun, and what follows this one's answer (another
  // request, or the end, draining unread bytes first). The socket share's,
  // then the route's carrier's while it owns the connection.
  Request request_;
  // Opened with the head; reset between requests and at the close, which
  // the route's carrier and the socket share may each do: under the
  // hand-over lock.
  std::optional<ServedPeer> presence_ VESK_GUARDED_BY(handover_.mutex);
  host::runtime::MemoryOwner memory_owner_;
  std::size_t served_ = 0;
  bool keep_alive_ = true;
  bool linger_after_ = false;
  // A check of its route's looked at its head: whom it verified (if anyone)
  // is its owner, whatever key it names.
  bool owner_checked_ = false;

  IncomingRequest incoming_;
  // The request's body, from its head until its route has run: the socket
  // share's, then the route's carrier's while it owns the connection (which
  // reads it back, and lets it go once the route has run). A spool write's
  // job touches only what send_piece handed it.
  RequestBody body_;
  OutgoingAnswer outgoing_;
  RouteHandover handover_;
};

}  // namespace vesk::web::http_transport
