#pragma once
// One HTTP connection: the class every http_connection*.cpp file defines a
// part of. Private to those files; the listener knows only http_connection.hpp.
//
//   http_connection.cpp           the connection's lifecycle: start, between requests, the listener's calls
//   http_connection_head.cpp      reading and checking a request's head
//   http_connection_body.cpp      reading a body: plain, chunked, content-coded, after 100-continue
//   http_connection_route.cpp     the hand-off of a request to a carrier, where its route runs
//   http_connection_answer.cpp    writing answers, from the carrier and from the socket share, streamed too
//   http_connection_deadline.cpp  the per-connection timer that enforces its deadlines
//   http_connection_close.cpp     closing, lingering, draining, and the server's stop
//   http_op_storage.hpp           the storage each socket operation is allocated in

#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/thread_safety.hpp"
#include "web/peer_presence.hpp"
#include "web/content_coding.hpp"
#include "web/headers.hpp"
#include "web/http_answer_writer.hpp"
#include "web/http_connection.hpp"
#include "web/http_connection_phase.hpp"
#include "web/http_op_storage.hpp"
#include "web/request.hpp"
#include "web/response.hpp"
#include "web/stop_answer.hpp"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::web::http_transport {

namespace beast = boost::beast;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

// A read asks for at least this much room; bodies are read in larger steps.
constexpr std::size_t kHeadReadBytes = 4 * 1024;
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// What a kept-alive connection holds while it waits for its next head: its
// read buffer and its answer's room up to this much each, and no body room,
// so thousands of idle connections hold little memory. Anything larger is
// given back once a request is done.
constexpr std::size_t kKeptIdleBytes = 4 * 1024;

inline Response busy_answer() {
  busy_shed().count_refusal();
  return stop_answer(host::runtime::StopReason::queue_full, "Service Unavailable").to_response();
}

inline Response memory_answer(host::runtime::PermitRefusal refusal) {
  return stop_answer(host::runtime::stop_reason_of(refusal), std::string(host::runtime::permit_refusal_text(refusal)))
      .to_response();
}

// Frees a string's room. Assigning an empty string would not: a string
// moved from one held in place keeps its own room.
inline void give_back_room(std::string& text) noexcept { std::string().swap(text); }

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerState& server, AsioSocketShare& share, Socket socket, std::string peer_address, int peer_port)
      : server_(server),
        socket_share_(share),
        socket_(std::move(socket)),
        timer_(share.context),
        peer_address_(std::move(peer_address)),
        peer_port_(peer_port) {}

  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();

  // The server's stop (http_connection_close.cpp).
  void stop_if_waiting();
  bool cut();

 private:
  // Between requests (http_connection.cpp).
  void reset_request();
  void keep_request_room();
  void await_request();
  void finish_request();

  // The head (http_connection_head.cpp).
  bool count_read_room(bool head);
  void read_head();
  void begin_request();
  host::runtime::WorkContext pre_route_context() const;
  void check_head(HeadCheck&& check);
  void take_verdict(HeadVerdict&& verdict);
  void count_under(host::runtime::MemoryOwner owner);

  // The body (http_connection_body.cpp).
  bool take_body();
  bool count_body();
  void continue_body();
  void read_body();
  void dispatch();
  void decode_body(const std::string& coding);
  void decoded(InflateResult result, host::runtime::PermitRefusal refusal, std::size_t limit, std::string plain,
               host::runtime::Permit held);

  // The route, on a carrier (http_connection_route.cpp).
  void start_route();
  void run_route();
  bool serving_from_route(ServedPeer* serving);
  bool answer_begun() const VESK_REQUIRES(handover_) { return answer_begun_for_ == served_; }
  bool wait_from_route();

  // The answer (http_connection_answer.cpp).
  std::size_t send_now(std::string_view first, std::string_view second);
  void stream_answer(Response response);
  bool write_from_route(std::string bytes);
  void prepare_answer(Response& response);
  void answer(Response response);
  void answer_and_close(Response response);
  void write_answer(std::size_t already_sent);

  // The timer (http_connection_deadline.cpp).
  void arm(Clock::time_point at);
  void on_timer();
  void watch_progress();
  bool give_way(Clock::time_point now);

  // Ending (http_connection_close.cpp).
  void tell_stopped();
  void fail_connection(const std::exception& e) noexcept;
  void read_failed(const beast::error_code& ec);
  void linger();
  void drain();
  void close_now();

  static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

  std::string_view buffered() const {
    const auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Deadlines. One timer per connection fires at the deadline or after the
  // shortest timeout, whichever comes first, and looks again then, so moving
  // a deadline later (every request does) is a plain store.
  //
  // In the socket share: the connection is closed at `at`.
  void set_deadline_at(Clock::time_point at) {
    deadline_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    if (at < armed_) arm(at);
  }
  void set_deadline(Clock::duration within) { set_deadline_at(Clock::now() + within); }
  // On the carrier of a route that owns the connection: only a time at least the
  // shortest timeout away may be set from there (the armed timer then fires
  // first and looks again).
  void set_later_deadline(Clock::duration within) {
    deadline_.store((Clock::now() + within).time_since_epoch().count(), std::memory_order_relaxed);
  }
  // No deadline while a route or a producer works: they take the time they need.
  void clear_deadline() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }

  // Reads more bytes, then calls `next` (or ends the connection on failure).
  template <typename Next>
  void read_more(std::size_t room, Next next) {
    socket_.async_read_some(buffer_.prepare(room),
                            in_storage(io_storage_, [self = shared_from_this(), next](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (self->phase_.is(Phase::closed)) return;
                              if (ec) {
                                self->read_failed(ec);
                                return;
                              }
                              if (n > 0 && self->phase_.is(Phase::body)) self->read_progress_ = Clock::now();
                              if (!self->head_started_ && n > 0) {
                                // The idle wait is over: the whole head must now arrive in time.
                                self->head_started_ = true;
                                self->set_deadline(std::chrono::seconds(self->server_.settings.read_timeout_seconds));
                              }
                              try {
                                next();
                              } catch (const std::exception& e) {
                                // Out of memory (or address space) for this peer's bytes: it
                                // loses its connection, the server and every other peer go on.
                                self->fail_connection(e);
                              }
                            }));
  }

  // Which share of the request's key and user is too full to hold `bytes`
  // more (none: within the key's share and the user's part, or holding
  // nothing else, since one answer larger than a share still goes out).
  host::runtime::PermitRefusal share_too_full_for(std::size_t bytes) const {
    return host::runtime::memory_budget().room_for(memory_owner_, bytes);
  }

  // Whether `bytes` are more than the budget holds at all. A body past one
  // key's share may still fit: a share binds only while others wait, and
  // while they do the body is refused as busy as it arrives.
  static host::runtime::PermitRefusal never_fits(std::uint64_t bytes) {
    if (bytes > host::runtime::memory_budget().total_bytes()) return host::runtime::PermitRefusal::larger_than_budget;
    return host::runtime::PermitRefusal::none;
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

  std::size_t answer_size() const { return answer_.size() + answer_body_.size(); }
  // What this answer holds of its own: its head's room and a body made for
  // it. A shared body is held once for every request and counted nowhere.
  std::size_t answer_room() const { return answer_.capacity() + owned_body_.capacity(); }

  // Sends `first` then `second` from the socket share, as much at a time
  // as the kernel takes, then calls `done` (on this connection, which the
  // write keeps alive). Each piece taken is progress: a peer that reads,
  // however slowly, is not taken for one that left its answer unread.
  template <typename Done>
  void write_rest(std::string_view first, std::string_view second, Done done) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(first.data(), first.size()),
                                                   asio::buffer(second.data(), second.size())};
    socket_.async_write_some(
        pieces, in_storage(io_storage_, [self = shared_from_this(), first, second, done](beast::error_code ec,
                                                                                  std::size_t n) mutable {
          if (!ec && n > 0) self->write_progress_ = Clock::now();
          if (ec || n >= first.size() + second.size()) {
            done(ec);
            return;
          }
          const auto [head, tail] = unsent_of(first, second, n);
          self->write_rest(head, tail, std::move(done));
        }));
  }

  ServerState& server_;
  AsioSocketShare& socket_share_;
  // Held while a route hands the connection back to waiting for a
  // request, and while the stopping server looks for waiting connections.
  host::runtime::ThreadMutex handover_;
  Socket socket_;
  Timer timer_;
  OpStorage io_storage_;     // the one read or write under way
  OpStorage timer_storage_;  // the deadline timer's wait
  // When the connection is closed unless it has moved on (steady clock
  // ticks; kNoDeadline while a route runs). Routes store it too.
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  Clock::time_point armed_ = Clock::time_point::max();  // the timer's expiry, socket share only
  Clock::time_point body_deadline_{};
  Clock::time_point write_progress_{};  // when the kernel last took answer bytes; socket share only
  Clock::time_point read_progress_{};   // when body bytes last arrived; socket share only
  bool closed_ = false;  // socket share only
  std::shared_ptr<Connection> held_;  // keeps the connection while its route job waits
  // The request being served, from its head on: its context, which every
  // job started for it runs in. Its route takes it along.
  std::optional<ServedPeer> presence_;
  // The running route's presence, and whether the stop cut the request
  // before its answer began.
  ServedPeer* serving_ VESK_GUARDED_BY(handover_) = nullptr;
  bool cut_before_answer_ VESK_GUARDED_BY(handover_) = false;
  // The request (its number in `served_`) whose route has begun its
  // answer. A number rather than a flag, so that nothing need clear it
  // between requests: a request the stop finds queued for its carrier is one
  // whose answer has not begun, whatever the one before it did.
  std::size_t answer_begun_for_ VESK_GUARDED_BY(handover_) = 0;
  beast::flat_buffer buffer_;
  std::string answer_;  // the head of the answer being sent, its room kept for the next one
  // The body of the answer being sent: made for it, or shared with others.
  std::string owned_body_;
  std::shared_ptr<const std::string> shared_body_;
  std::string_view answer_body_;  // in one of the two
  std::string peer_address_;
  // What the peer's bytes count under until a check verifies a key: worked
  // out once, since normalising an address is a parse and a print.
  host::runtime::MemoryOwner peer_owner_;
  int peer_port_;
  ConnectionPhase phase_;
  std::size_t scanned_ = 0;
  bool head_started_ = false;
  std::size_t served_ = 0;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool chunked_ = false;
  bool linger_after_ = false;
  // A stalled body was cut to give way: its read under way goes on as the
  // drain after the answer, so no second read is started beside it.
  bool body_cut_ = false;
  std::size_t drained_ = 0;
  ChunkedDecoder decoder_;
  std::uint64_t remaining_ = 0;
  std::size_t body_limit_ = 0;  // the server's, or the route's for this caller
  AnswerShape shape_;
  RequestHead head_;  // the head being read; its room passes to `request_` and back
  Request request_;
  std::string body_;
  // The request's bytes in the process's memory budget, under its key's share.
  host::runtime::MemoryOwner memory_owner_;
  host::runtime::Permit body_held_;    // its body, received and handed on
  host::runtime::Permit answer_held_;  // its answer until written
  // The read buffer's room past a head's read, against the connection's address.
  host::runtime::Permit read_room_held_;
};

}  // namespace vesk::web::http_transport
