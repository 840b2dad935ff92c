#include "web/http_connection.hpp"

#include "host/logging.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_context.hpp"
#include "web/caller_credentials.hpp"
#include "web/client_presence.hpp"
#include "web/content_coding.hpp"
#include "web/exact_room.hpp"
#include "web/headers.hpp"
#include "web/http_answer_writer.hpp"
#include "web/request.hpp"
#include "web/response.hpp"
#include "web/stop_answer.hpp"
#include "web/target.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

namespace vesk::web::http_transport {
namespace {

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
// The strings of a head up to this size are kept for the connection's next one.
constexpr std::size_t kKeptHeadBytes = 16 * 1024;
// After an answer that ends the connection early, unread request bytes are
// read and dropped for at most this long, so the peer sees the answer instead
// of a reset.
constexpr std::chrono::seconds kLingerTime{2};
// While the process holds more than its memory budget, an answer whose peer
// has taken none of it for this long is cut off: its peer is not reading it.
// One read steadily, however slowly and however large, is never cut.
constexpr std::chrono::seconds kOverBudgetStallTime{5};

// Room a connection keeps for its socket operation and its timer wait (a
// write of an answer's head and body together included).
constexpr std::size_t kOpSlotBytes = 320;
// A compressed request body may expand to at most this many times its size
// (and to at least the floor, whatever it compressed to): legitimate bodies
// seldom compress past a few dozen times, bombs by a thousand.
constexpr std::size_t kMostInflateRatio = 200;
constexpr std::size_t kInflateFloorBytes = 1024 * 1024;

Response busy_answer() {
  busy_shed().count_refusal();
  return stop_answer(host::runtime::StopReason::queue_full, "Service Unavailable").to_response();
}

Response memory_answer(host::runtime::MemoryRefusal refusal) {
  return stop_answer(host::runtime::stop_reason_of(refusal), std::string(host::runtime::memory_refusal_text(refusal)))
      .to_response();
}

// Frees a string's room. Assigning an empty string would not: a string
// moved from one held in place keeps its own room.
void give_back_room(std::string& text) noexcept { std::string().swap(text); }

// Room for the one socket operation (or timer wait) a connection has under
// way at a time, so starting one allocates nothing; a larger or overlapping
// one falls back to the heap.
class OpSlot {
 public:
  void* allocate(std::size_t size) {
    if (!in_use_ && size <= sizeof(storage_)) {
      in_use_ = true;
      return storage_;
    }
    return ::operator new(size);
  }
  void deallocate(void* pointer) noexcept {
    if (pointer == static_cast<void*>(storage_)) {
      in_use_ = false;
    } else {
      ::operator delete(pointer);
    }
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[kOpSlotBytes];
  bool in_use_ = false;
};

template <class T>
struct SlotAllocator {
  using value_type = T;
  OpSlot* slot;
  explicit SlotAllocator(OpSlot* s) noexcept : slot(s) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& other) noexcept : slot(other.slot) {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) { return static_cast<T*>(slot->allocate(sizeof(T) * n)); }
  void deallocate(T* pointer, std::size_t) noexcept { slot->deallocate(pointer); }
  template <class U>
  bool operator==(const SlotAllocator<U>& other) const noexcept {
    return slot == other.slot;
  }
  template <class U>
  bool operator!=(const SlotAllocator<U>& other) const noexcept {
    return slot != other.slot;
  }
};

template <class Handler>
auto in_slot(OpSlot& slot, Handler&& handler) {
  return asio::bind_allocator(SlotAllocator<int>(&slot), std::forward<Handler>(handler));
}

// Holds one count of `count` until the scope ends, by return or exception.
struct CountedUntilReturn {
  std::atomic<std::size_t>& count;
  ~CountedUntilReturn() { count.fetch_sub(1); }
};

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Shared& shared, IoThread& io, Socket socket, std::string peer_address, int peer_port)
      : shared_(shared),
        io_(io),
        socket_(std::move(socket)),
        timer_(io.context),
        peer_address_(std::move(peer_address)),
        peer_port_(peer_port) {}

  ~Connection() {
    std::lock_guard lock(shared_.mutex);
    shared_.peers.closed(peer_address_);
    if (--shared_.live == 0) shared_.all_closed.notify_all();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // On the connection's own thread from here on.
  void start() {
    if (shared_.stopping) {
      close_now();
      return;
    }
    io_.connections.insert(shared_from_this());
    read_room_held_ = host::runtime::MemoryReservation(
        host::runtime::HeldFor::request_body, host::runtime::MemoryBudget::address_owner(address_share_key(peer_address_)));
    beast::error_code ignored;
    // Small JSON answers must not wait for Nagle's algorithm.
    socket_.set_option(tcp::no_delay(true), ignored);
    // Until its first byte a new connection is idle like a kept-alive one;
    // from that byte on the whole head must arrive within the read time.
    set_deadline(std::chrono::seconds(shared_.settings.keep_alive_seconds));
    head_started_ = false;
    read_head();
  }

  // The server stops: a connection between requests, or still receiving a
  // head, is closed now; one further along finishes its request first.
  void stop_if_waiting() {
    // A route thread may be handing the connection back right now.
    std::lock_guard lock(handover_);
    if (phase_ == Phase::head) close_now();
  }

  // The server's time to stop is up: the connection ends now, whatever it is
  // doing. True when a request was in progress on it.
  bool cut() {
    std::lock_guard lock(handover_);
    const bool in_progress = phase_ == Phase::body || phase_ == Phase::checking || phase_ == Phase::running ||
                             phase_ == Phase::writing;
    if (phase_ == Phase::running) {
      // The route's thread owns the socket until it answers: unless its
      // answer has begun, the peer is told the stop came first, and the
      // route answers nobody when it returns. The peer is cut off, but the
      // descriptor stays open (so its number cannot be reused under the
      // route) until the route is done.
      if (!answer_begun_) {
        cut_before_answer_ = true;
        if (serving_ != nullptr) serving_->cut_by_stop();
        tell_stopped();
      }
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      if (phase_ == Phase::body || phase_ == Phase::checking) tell_stopped();
      close_now();
    }
    return in_progress;
  }

 private:
  enum class Phase { head, body, checking, running, writing, closing, closed };

  // The stop cut this request before its answer began: its peer learns that
  // the work may be partly done, so it neither takes the silence for a
  // failed link nor repeats a write blindly. Best effort, without waiting:
  // the socket closes right after.
  void tell_stopped() {
    // Unread request bytes left at the close would reset the connection and
    // could destroy this answer at the peer before it is read.
    const int fd = socket_.native_handle();
    char dropped[4096];
    // At most a few reads: a peer that keeps sending must not hold the socket
    // thread (and the other connections it cuts) here.
    for (int reads = 0; reads < 16 && ::recv(fd, dropped, sizeof(dropped), MSG_DONTWAIT) > 0; ++reads) {
    }
    Response response = stop_answer(host::runtime::StopReason::shutdown,
                                    "The server stopped before the work for this request finished; some of it "
                                    "may have been done")
                            .to_response();
    // A route may still be reading (or changing) its request: the answer
    // is made from nothing of it.
    const AnswerShape closing{.keep_alive = false, .head_only = false, .minor_version = shape_.minor_version};
    (void)send_now(serialize(response, Request{}, closing), {});
  }

  // On a route thread, under the hand-over lock: `serving` is the route's
  // presence while it runs, null once it answers. False when the stop cut
  // the request first: the peer was told so, and the connection ends.
  bool serving_from_route(ServingClient* serving) {
    std::lock_guard lock(handover_);
    if (cut_before_answer_) {
      serving_ = nullptr;
      asio::post(io_.context, [self = shared_from_this()] { self->close_now(); });
      return false;
    }
    serving_ = serving;
    answer_begun_ = serving == nullptr;
    return true;
  }
  static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

  std::string_view buffered() const {
    const auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Deadlines. One timer per connection fires at the deadline or after the
  // shortest timeout, whichever comes first, and looks again then, so moving
  // a deadline later (every request does) is a plain store.
  //
  // On the socket thread: the connection is closed at `at`.
  void set_deadline_at(Clock::time_point at) {
    deadline_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    if (at < armed_) arm(at);
  }
  void set_deadline(Clock::duration within) { set_deadline_at(Clock::now() + within); }
  // On a route thread that owns the connection: only a time at least the
  // shortest timeout away may be set from there (the armed timer then fires
  // first and looks again).
  void set_later_deadline(Clock::duration within) {
    deadline_.store((Clock::now() + within).time_since_epoch().count(), std::memory_order_relaxed);
  }
  // No deadline while a route or a producer works: they take the time they need.
  void clear_deadline() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }

  void arm(Clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait(in_slot(timer_slot_, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->on_timer();
    }));
  }

  void on_timer() {
    if (closed_) return;
    armed_ = Clock::time_point::max();
    const auto now = Clock::now();
    const Clock::time_point deadline{Clock::duration(deadline_.load(std::memory_order_relaxed))};
    if (deadline <= now) {
      // Overdue: whatever is being read or written is cut off.
      close_now();
      return;
    }
    if (phase_ == Phase::writing && now - write_progress_ >= kOverBudgetStallTime &&
        host::runtime::memory_budget().used() > host::runtime::memory_budget().total_bytes()) {
      // The process holds more than its budget: a peer that leaves its answer
      // unread does not keep it for the whole write time.
      close_now();
      return;
    }
    arm(deadline - now < shared_.shortest_timeout ? deadline : now + shared_.shortest_timeout);
  }

  // Reads more bytes, then calls `next` (or ends the connection on failure).
  template <typename Next>
  void read_more(std::size_t room, Next next) {
    socket_.async_read_some(buffer_.prepare(room),
                            in_slot(io_slot_, [self = shared_from_this(), next](beast::error_code ec, std::size_t n) {
                              self->buffer_.commit(n);
                              if (self->phase_ == Phase::closed) return;
                              if (ec) {
                                self->read_failed(ec);
                                return;
                              }
                              if (!self->head_started_ && n > 0) {
                                // The idle wait is over: the whole head must now arrive in time.
                                self->head_started_ = true;
                                self->set_deadline(std::chrono::seconds(self->shared_.settings.read_timeout_seconds));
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

  void fail_connection(const std::exception& e) noexcept {
    try {
      host::logger("web")->error("connection from {} closed: {}", peer_address_, e.what());
    } catch (...) {
    }
    give_back_room(body_);
    try {
      close_now();
    } catch (...) {
    }
  }

  void read_failed(const beast::error_code& ec) {
    // The peer half-closed while its body was still due: tell it why.
    if (phase_ == Phase::body && ec == asio::error::eof) {
      answer_and_close(error_response(400, "Incomplete request body"));
      return;
    }
    close_now();
  }

  // Forgets the request just served; on the socket thread, or on the route
  // thread that owns the connection.
  void reset_request() {
    phase_ = Phase::head;
    keep_request_room();
    // Made anew where it stands rather than assigned a fresh one member by
    // member; a new request allocates nothing, so nothing can fail between
    // the two.
    std::destroy_at(&request_);
    std::construct_at(&request_);
    shape_ = AnswerShape{};
    linger_after_ = false;
    answer_begun_ = false;
    body_held_.release();
    answer_held_.release();
    // Between requests no body room is kept, and of the read buffer and the
    // answer's room only what a small head and answer take.
    give_back_room(body_);
    answer_.clear();
    if (answer_.capacity() > kKeptIdleBytes) give_back_room(answer_);
    answer_body_ = {};
    give_back_room(owned_body_);
    shared_body_.reset();
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptIdleBytes) buffer_.shrink_to_fit();
    head_started_ = buffer_.size() > 0;
    count_read_room(false);
  }

  // Counts the read buffer's room beyond what every connection keeps (a
  // head's read) against the connection's address: a long head while it is
  // read, pipelined requests waiting behind the one served. A head's room is
  // admitted while the share has it (false when refused, and answered);
  // what is kept after a request is held already, and only counted.
  bool count_read_room(bool head) {
    const std::size_t room = buffer_.capacity() > kKeptIdleBytes ? buffer_.capacity() - kKeptIdleBytes : 0;
    const std::size_t held = read_room_held_.bytes();
    if (room == held) return true;
    if (room < held) {
      read_room_held_.shrink(held - room);
      return true;
    }
    if (!head) {
      read_room_held_.grow_admitted(room - held);
      return true;
    }
    const auto refusal = read_room_held_.try_grow(room - held);
    if (refusal == host::runtime::MemoryRefusal::none) return true;
    answer_and_close(memory_answer(refusal));
    return false;
  }

  // The next request is read into the strings of this one: its head unless
  // that grew large, so a connection idle between requests holds little
  // memory.
  void keep_request_room() {
    std::size_t room = request_.path.capacity() + request_.headers.size() * sizeof(Headers::Entry);
    for (const auto& [name, value] : request_.headers) room += name.capacity() + value.capacity();
    if (room > kKeptHeadBytes) return;
    head_.target = std::move(request_.path);
    head_.headers = std::move(request_.headers);
  }

  // Waits for the next request on a kept-alive connection.
  void await_request() {
    if (shared_.stopping) {
      close_now();
      return;
    }
    reset_request();
    set_deadline(std::chrono::seconds(head_started_ ? shared_.settings.read_timeout_seconds
                                                    : shared_.settings.keep_alive_seconds));
    read_head();
  }

  void read_head() {
    if (!count_read_room(true)) return;
    const std::string_view data = buffered();
    const auto end = data.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
    if (end == std::string_view::npos) {
      scanned_ = data.size();
      if (data.size() > shared_.max_head_bytes) {
        answer_and_close(error_response(431, "Request Header Fields Too Large"));
        return;
      }
      read_more(kHeadReadBytes, [this] { read_head(); });
      return;
    }
    scanned_ = 0;
    const HeadRefusal refusal = parse_request_head(data.substr(0, end + 4), head_, shared_.limits);
    buffer_.consume(end + 4);
    if (refusal.status != 0) {
      // The rest of the stream cannot be framed any more: answer and close.
      answer_and_close(error_response(refusal.status, refusal.detail));
      return;
    }
    begin_request();
  }

  // Takes the request just read into `head_`, its strings' room too.
  void begin_request() {
    ++served_;
    keep_alive_ = head_.keep_alive && served_ < shared_.settings.keep_alive_max_requests;
    shape_ = AnswerShape{keep_alive_, head_.method == "HEAD", head_.minor_version};
    expect_continue_ = head_.expect_continue;
    chunked_ = head_.chunked;
    decoder_ = ChunkedDecoder{};
    remaining_ = head_.content_length.value_or(0);

    request_.method.swap(head_.method);
    split_owned_target(head_.target, request_.query_string);
    request_.path = decode_owned_path(std::move(head_.target));
    request_.query_params = parse_query(request_.query_string);
    request_.headers = std::move(head_.headers);
    // Behind a trusted proxy the caller is the one it names: the limits kept
    // per address (the memory share below, sign-ins) are that caller's.
    request_.remote_address = shared_.proxies.client_address(peer_address_, request_.headers);
    request_.remote_port = peer_port_;
    request_.request_id = new_request_id();
    // Until a check verifies its key, a request's bytes are its address's to
    // pay, in the pool of unverified callers: a credential nobody checked yet
    // earns no share of its own, and every spelling of one address is one.
    memory_owner_ = host::runtime::MemoryBudget::address_owner(address_share_key(request_.remote_address));
    body_held_ = host::runtime::MemoryReservation(host::runtime::HeldFor::request_body, memory_owner_);
    answer_held_ = host::runtime::MemoryReservation(host::runtime::HeldFor::answer, memory_owner_);
    // One key and one bearer, the last sent, for every reader of either.
    keep_last_credentials(request_.headers);

    body_limit_ = shared_.settings.max_body_bytes;
    if (remaining_ > body_limit_) {
      answer_and_close(error_response(413, "Request body too large"));
      return;
    }
    // A body no key's share could hold is refused as such, before any of it is kept.
    if (const auto refusal = never_fits(remaining_); refusal != host::runtime::MemoryRefusal::none) {
      answer_and_close(memory_answer(refusal));
      return;
    }
    if (!chunked_ && remaining_ == 0) {
      dispatch();
      return;
    }
    phase_ = Phase::body;
    body_deadline_ = Clock::now() + std::chrono::seconds(shared_.settings.body_timeout_seconds);
    set_deadline_at(body_deadline_);
    // A plain body that is all here already goes straight to the route. One
    // still to come, or one to be decoded (a few bytes can inflate to the
    // whole limit), waits for the route's look at the head: a caller it
    // refuses, or a request no route takes, never has the body read or
    // decoded, and a caller without a valid key (of a public route too) gets
    // only the room it can need.
    if (!content_coded() && take_body()) return;
    if (HeadCheck check = shared_.app->head_check(request_)) {
      phase_ = Phase::checking;
      clear_deadline();
      const bool queued = shared_.executor->try_submit([self = shared_from_this(), check = std::move(check)] {
        HeadVerdict verdict;
        try {
          verdict = check(self->request_);
        } catch (...) {
          verdict.refusal = error_response(500, "Internal Server Error");
        }
        asio::post(self->io_.context, [self, verdict = std::move(verdict)]() mutable {
          if (self->phase_ == Phase::closed) return;
          if (verdict.refusal) {
            self->answer_and_close(std::move(*verdict.refusal));
            return;
          }
          // A key the check verified (and its user) is the one the body counts
          // against, and the route takes the check's verdict as it stands.
          if (verdict.passed.memory_owner) self->count_under(*verdict.passed.memory_owner);
          self->request_.verified = std::move(verdict.passed.verified);
          if (verdict.open) {
            self->body_limit_ = std::min(self->body_limit_, self->shared_.settings.max_public_body_bytes);
          }
          if (verdict.max_body_bytes) self->body_limit_ = std::min(self->body_limit_, *verdict.max_body_bytes);
          if (self->remaining_ + self->body_.size() > self->body_limit_) {
            self->answer_and_close(error_response(
                413, "Request body too large: this route takes at most " + std::to_string(self->body_limit_) +
                         " bytes"));
            return;
          }
          // The body's time counts from its head, the check included.
          self->phase_ = Phase::body;
          self->set_deadline_at(self->body_deadline_);
          self->continue_body();
        });
      });
      if (!queued) answer_and_close(busy_answer());
      return;
    }
    continue_body();
  }

  // Moves buffered body bytes into the request; true when the request was
  // handed on (complete, or refused).
  bool take_body() {
    const std::string_view data = buffered();
    if (chunked_) {
      // A chunk that would pass the body's limit is refused at its size line,
      // and trailers may take no more than a head does.
      const std::size_t used =
          decoder_.feed(data, body_, {.max_body_bytes = body_limit_, .max_trailer_bytes = shared_.max_head_bytes});
      buffer_.consume(used);
      if (!count_body()) return true;
      switch (decoder_.state()) {
        case ChunkedDecoder::State::bad:
          answer_and_close(error_response(400, "Malformed chunked request body"));
          return true;
        case ChunkedDecoder::State::body_too_large:
          answer_and_close(error_response(413, "Request body too large"));
          return true;
        case ChunkedDecoder::State::trailers_too_large:
          answer_and_close(error_response(431, "Request Header Fields Too Large"));
          return true;
        case ChunkedDecoder::State::more:
        case ChunkedDecoder::State::done:
          break;
      }
      if (decoder_.state() == ChunkedDecoder::State::done) {
        dispatch();
        return true;
      }
      return false;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size()));
    // Once half of a declared body is in, its whole room is made at once:
    // growing by doubling to the end would leave every smaller room behind,
    // kept by the allocator and counted nowhere. Not sooner: the room is
    // counted as held, and a body that stalls must hold no more than twice
    // what it sent, whatever it declared.
    if (const std::size_t whole = body_.size() + static_cast<std::size_t>(remaining_);
        body_.size() + take > body_.capacity() && (body_.size() + take) * 2 >= whole) {
      reserve_exactly(body_, whole);
    }
    body_.append(data.data(), take);
    buffer_.consume(take);
    remaining_ -= take;
    if (!count_body()) return true;
    if (remaining_ == 0) {
      dispatch();
      return true;
    }
    return false;
  }

  // Which share of the request's key and user is too full to hold `bytes`
  // more (none: within the key's share and the user's part, or holding
  // nothing else, since one answer larger than a share still goes out).
  host::runtime::MemoryRefusal share_too_full_for(std::size_t bytes) const {
    return host::runtime::memory_budget().room_for(memory_owner_, bytes);
  }

  // Whether `bytes` are more than the budget holds at all. A body past one
  // key's share may still fit: a share binds only while others wait, and
  // while they do the body is refused as busy as it arrives.
  static host::runtime::MemoryRefusal never_fits(std::uint64_t bytes) {
    if (bytes > host::runtime::memory_budget().total_bytes()) return host::runtime::MemoryRefusal::larger_than_budget;
    return host::runtime::MemoryRefusal::none;
  }

  // The request's bytes count from now on against the share of `owner`.
  void count_under(host::runtime::MemoryOwner owner) {
    memory_owner_ = owner;
    body_held_.move_to(owner);
    answer_held_.move_to(owner);
  }

  // Counts the body's room as it fills, so bodies that stall half-sent hold
  // no more than the budget; past it the request is refused and the rest of
  // its body is never kept. False when refused (and answered).
  bool count_body() {
    const std::size_t held = body_.capacity();
    if (held <= body_held_.bytes()) {
      // A decoded body may take less room than the coded one did.
      body_held_.shrink(body_held_.bytes() - held);
      return true;
    }
    const auto refusal = body_held_.try_grow(held - body_held_.bytes());
    if (refusal == host::runtime::MemoryRefusal::none) return true;
    give_back_room(body_);
    body_held_.release();
    answer_and_close(memory_answer(refusal));
    return false;
  }

  bool content_coded() const {
    const std::optional<std::string> coding = body_codings(request_.headers);
    return coding && !iequals(*coding, "identity");
  }

  void continue_body() {
    // What arrived with the head, when it was left for after the check.
    if (take_body()) return;
    if (expect_continue_) {
      // The peer waits for this before it sends the body.
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue),
                        in_slot(io_slot_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec || self->phase_ == Phase::closed) {
                            self->close_now();
                            return;
                          }
                          self->read_body();
                        }));
      return;
    }
    read_body();
  }

  void read_body() {
    read_more(kBodyReadBytes, [this] {
      if (!take_body()) read_body();
    });
  }

  // The request is complete: decode its body and hand it to a route thread.
  void dispatch() {
    if (const std::optional<std::string> coding = body_codings(request_.headers);
        coding && !body_.empty() && !iequals(*coding, "identity")) {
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
  // this thread would wait. What comes out is counted before it is made, and
  // it may expand at most kMostInflateRatio times (and to the body limit).
  void decode_body(const std::string& coding) {
    phase_ = Phase::checking;
    clear_deadline();
    const std::size_t limit =
        std::min(body_limit_, std::max(kInflateFloorBytes, body_.size() * kMostInflateRatio));
    // The coded bytes and what they expand to are held at once: one
    // reservation, so what can never fit that way is refused as such.
    auto held = std::make_shared<host::runtime::MemoryReservation>(std::move(body_held_));
    const bool queued = shared_.executor->try_submit(
        [self = shared_from_this(), coded = std::move(body_), coding = std::string(coding), limit, held]() mutable {
          const std::size_t coded_room = held->bytes();
          auto refusal = host::runtime::MemoryRefusal::none;
          std::string plain;
          InflateResult result = InflateResult::bad;
          try {
            result = inflate_body(coding, coded, limit, plain, [&](std::size_t more) {
              refusal = held->try_grow(more);
              return refusal == host::runtime::MemoryRefusal::none;
            });
          } catch (const std::exception& e) {
            host::logger("web")->error("request {}: decoding its body failed: {}", self->request_.request_id,
                                       e.what());
          }
          give_back_room(coded);
          held->shrink(coded_room);
          if (result != InflateResult::ok) {
            give_back_room(plain);
            held->release();
          }
          asio::post(self->io_.context, [self, result, refusal, limit, plain = std::move(plain), held]() mutable {
            if (self->phase_ == Phase::closed) return;
            self->decoded(result, refusal, limit, std::move(plain), std::move(*held));
          });
        });
    if (!queued) {
      body_held_ = std::move(*held);
      answer(busy_answer());
    }
  }

  void decoded(InflateResult result, host::runtime::MemoryRefusal refusal, std::size_t limit, std::string plain,
               host::runtime::MemoryReservation held) {
    switch (result) {
      case InflateResult::ok:
        break;
      case InflateResult::refused:
        answer(memory_answer(refusal));
        return;
      case InflateResult::too_large:
        answer(error_response(413, limit < body_limit_ ? "Compressed request body expands more than " +
                                                              std::to_string(kMostInflateRatio) +
                                                              " times; send it uncompressed"
                                                        : std::string("Request body too large")));
        return;
      case InflateResult::bad:
        answer(error_response(400, "Malformed compressed request body"));
        return;
    }
    body_ = std::move(plain);
    body_held_ = std::move(held);
    start_route();
  }

  void start_route() {
    request_.body = std::move(body_);
    body_ = std::string();
    if (shared_.under_way.fetch_add(1) >= shared_.settings.queue_limit) {
      shared_.under_way.fetch_sub(1);
      answer(busy_answer());
      return;
    }
    phase_ = Phase::running;
    clear_deadline();
    // Every route runs on a carrier, never here: however short most are,
    // one that computes (a large answer serialized or compressed, a body
    // parsed) before its first wait would hold up every other connection of
    // this thread. The hand-off is one slot of the executor's queue: the job
    // holds the connection through `held_`, so it captures one pointer and
    // needs no allocation.
    held_ = shared_from_this();
    std::function<void()> job = [this] {
      const std::shared_ptr<Connection> self = std::move(held_);
      const CountedUntilReturn counted{shared_.under_way};
      run_route();
    };
    if (!shared_.executor->try_submit(std::move(job))) {
      held_.reset();
      shared_.under_way.fetch_sub(1);
      answer(busy_answer());
    }
  }

  // On a route thread.
  void run_route() {
    // The request's context: long work (a database statement) may ask
    // whether the caller is still there (the socket stays open, and
    // untouched, until the answer is sent), and what the route holds for the
    // caller counts against its key's share and its user's part of it.
    ServingClient serving(socket_.native_handle(), shape_.minor_version >= 1, memory_owner_, request_.request_id);
    if (!serving_from_route(&serving)) return;
    // Admitted here or never: a caller whose held answers fill its share is
    // refused before its route does anything. Once the route has run, its
    // answer goes out, whatever it holds.
    const host::runtime::MemoryRefusal full = share_too_full_for(0);
    Response response =
        full == host::runtime::MemoryRefusal::none ? shared_.app->handle(request_) : memory_answer(full);
    // The route may have verified the caller's key: its answer is that key's.
    if (const auto verified = request_.verified_owner ? request_.verified_owner->owner() : std::nullopt) {
      memory_owner_ = *verified;
    }
    answer_held_.move_to(memory_owner_);
    if (!serving_from_route(nullptr)) return;
    serving.answering();
    if (response.is_streaming() && !shape_.head_only && response.status >= 100 && response.status <= 599) {
      stream_answer(std::move(response));
      return;
    }
    prepare_answer(response);
    // The request's body has served its route: it is not held beside the
    // answer while that goes out.
    give_back_room(request_.body);
    body_held_.release();
    // Made by work already done, so counted past any share rather than
    // refused: refusing would not free it, and would tell the caller that
    // work which happened did not. Counted before any of it is sent: a peer
    // that has read its head may ask again at once, and that request's check
    // must find this answer held.
    answer_held_.grow_admitted(answer_room());
    // Nothing else touches the socket while the route runs, so the answer is
    // sent from here at once, without waiting for the socket thread; only
    // what the kernel cannot take now is left to it.
    const std::size_t sent = send_now(answer_, answer_body_);
    if (sent == answer_size() && wait_from_worker()) return;
    asio::post(io_.context, [self = shared_from_this(), sent] {
      if (sent == self->answer_size()) {
        self->finish_request();
      } else {
        self->write_answer(sent);
      }
    });
  }

  // On a route thread, once the whole answer is sent: starts waiting for the
  // connection's next request from here, so the socket thread is not woken
  // just to do that. Only the plain case (kept alive, nothing buffered, not
  // stopping) is done here; false leaves everything to the socket thread.
  bool wait_from_worker() {
    std::lock_guard lock(handover_);
    if (!keep_alive_ || shared_.stopping || buffer_.size() > 0) return false;
    // The socket thread touches nothing of this connection but its deadline
    // until the read below completes, and then only on its own thread.
    reset_request();
    set_later_deadline(std::chrono::seconds(shared_.settings.keep_alive_seconds));
    read_more(kHeadReadBytes, [this] { read_head(); });
    return true;
  }

  // Sends `first` then `second` without waiting, in one call while the
  // kernel takes them; how many bytes it took.
  std::size_t send_now(std::string_view first, std::string_view second) {
    const int fd = socket_.native_handle();
    const std::size_t size = first.size() + second.size();
    std::size_t sent = 0;
    while (sent < size) {
      const auto [head, tail] = unsent_of(first, second, sent);
      iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(tail.data()), tail.size()}};
      msghdr message{};
      message.msg_iov = head.empty() ? parts + 1 : parts;
      message.msg_iovlen = head.empty() ? 1 : 2;
      const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // the rest (or the failure) is the socket thread's to handle
      }
    }
    return sent;
  }

  // On a route thread: the head goes out at once, then every chunk as the
  // producer writes it (a stream of events cannot wait for the next one).
  void stream_answer(Response response) {
    std::string head;
    write_head(response, request_, shape_, head);
    auto producer = std::move(response.stream);
    bool ok = write_from_worker(std::move(head));
    if (ok) {
      try {
        producer([this, &ok](std::string_view chunk) {
          // An empty chunk would end the chunked body early.
          if (chunk.empty() || !ok) return ok;
          char size[20];
          const auto end = std::to_chars(size, size + sizeof(size), chunk.size(), 16).ptr;
          std::string framed;
          framed.reserve(chunk.size() + 32);
          framed.append(size, end).append("\r\n").append(chunk).append("\r\n");
          ok = write_from_worker(std::move(framed));
          return ok;
        });
        if (ok) ok = write_from_worker("0\r\n\r\n");
      } catch (...) {
        // The peer must see a cut transfer, never a complete-looking one.
        host::logger("web")->error("request {}: streamed answer failed; connection aborted", request_.request_id);
        ok = false;
      }
    }
    asio::post(io_.context, [self = shared_from_this(), ok] {
      if (ok) {
        self->finish_request();
      } else {
        self->close_now();
      }
    });
  }

  // Writes from a route fiber, waiting (without holding its carrier) until
  // the socket thread has sent it.
  bool write_from_worker(std::string bytes) {
    host::runtime::MemoryReservation held(host::runtime::HeldFor::answer, memory_owner_);
    held.grow_admitted(bytes.capacity());
    struct Sent {
      host::runtime::ThreadMutex mutex;
      host::runtime::Condition done;
      std::optional<bool> ok;
      void finish(bool value) {
        // Under the lock: the waiter may return, and this go, once it sees `ok`.
        std::lock_guard lock(mutex);
        ok = value;
        done.notify_all();
      }
    } sent;
    asio::post(io_.context, [this, &bytes, &sent] {
      if (phase_ == Phase::closed) {
        sent.finish(false);
        return;
      }
      phase_ = Phase::writing;
      write_progress_ = Clock::now();
      set_deadline(std::chrono::seconds(shared_.settings.write_timeout_seconds));
      write_rest(bytes, {}, [this, &sent](beast::error_code ec) {
        // The producer may take its time before the next chunk.
        if (!ec) clear_deadline();
        sent.finish(!ec);
      });
    });
    std::unique_lock lock(sent.mutex);
    sent.done.wait(lock, [&] { return sent.ok.has_value(); });
    return *sent.ok;
  }

  // What of `first` then `second` is left once `sent` bytes of them are.
  static std::pair<std::string_view, std::string_view> unsent_of(std::string_view first, std::string_view second,
                                                                 std::size_t sent) {
    if (sent < first.size()) return {first.substr(sent), second};
    return {std::string_view(), second.substr(sent - first.size())};
  }

  // Writes the head of `response` into the connection's kept room and takes
  // its body as it is, without copying it beside the head: a body made for
  // this request moves in, a shared one is only referred to.
  void prepare_answer(Response& response) {
    answer_.clear();
    write_head(response, request_, shape_, answer_);
    if (!answer_has_body(response, shape_)) {
      give_back_room(response.body);
      answer_body_ = {};
      return;
    }
    if (response.shared_body) {
      shared_body_ = std::move(response.shared_body);
      answer_body_ = *shared_body_;
    } else {
      owned_body_ = std::move(response.body);
      answer_body_ = owned_body_;
    }
  }

  std::size_t answer_size() const { return answer_.size() + answer_body_.size(); }
  // What this answer holds of its own: its head's room and a body made for
  // it. A shared body is held once for every request and counted nowhere.
  std::size_t answer_room() const { return answer_.capacity() + owned_body_.capacity(); }

  // On the socket thread.
  void answer(Response response) {
    prepare_answer(response);
    write_answer(0);
  }

  // Answers and ends the connection; unread request bytes are drained for a
  // moment so the answer is not lost to a reset.
  void answer_and_close(Response response) {
    keep_alive_ = false;
    shape_.keep_alive = false;
    linger_after_ = true;
    answer(std::move(response));
  }

  // Sends what is left of the answer (its head, then its body) from the
  // socket thread.
  void write_answer(std::size_t already_sent) {
    if (phase_ == Phase::closed) return;
    // Made by work already admitted: counted until written, never refused.
    if (answer_held_.bytes() == 0) answer_held_.grow_admitted(answer_room());
    phase_ = Phase::writing;
    write_progress_ = Clock::now();
    set_deadline(std::chrono::seconds(shared_.settings.write_timeout_seconds));
    const auto [head, body] = unsent_of(answer_, answer_body_, already_sent);
    write_rest(head, body, [this](beast::error_code ec) {
      if (ec) {
        close_now();
        return;
      }
      finish_request();
    });
  }

  // Sends `first` then `second` from the socket thread, as much at a time
  // as the kernel takes, then calls `done` (on this connection, which the
  // write keeps alive). Each piece taken is progress: a peer that reads,
  // however slowly, is not taken for one that left its answer unread.
  template <typename Done>
  void write_rest(std::string_view first, std::string_view second, Done done) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(first.data(), first.size()),
                                                   asio::buffer(second.data(), second.size())};
    socket_.async_write_some(
        pieces, in_slot(io_slot_, [self = shared_from_this(), first, second, done](beast::error_code ec,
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

  void finish_request() {
    if (phase_ == Phase::closed) return;
    if (!keep_alive_ || shared_.stopping) {
      // The peer may have sent more already (requests pipelined past the
      // keep-alive cap): closing with them unread would reset the connection
      // and destroy answers it has not read yet. The answer owed is sent,
      // nothing more is read, and the rest is drained for a moment.
      if (linger_after_ || (!keep_alive_ && !shared_.stopping)) {
        linger();
      } else {
        close_now();
      }
      return;
    }
    await_request();
  }

  void linger() {
    phase_ = Phase::closing;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    set_deadline(kLingerTime);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    // What is drained is dropped, so a read needs no more room than a head's,
    // which the buffer already has: a body-sized read made every connection
    // closed after its answer take a fresh 64 KiB block just to see the end.
    socket_.async_read_some(buffer_.prepare(kHeadReadBytes),
                            in_slot(io_slot_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > self->shared_.settings.max_body_bytes + kBodyReadBytes) {
                                self->close_now();
                                return;
                              }
                              self->drain();
                            }));
  }

  // On the socket thread only.
  void close_now() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::closed;
    answer_held_.release();
    answer_body_ = {};
    give_back_room(owned_body_);
    shared_body_.reset();
    // A body cut off half-sent is given back at once, not when the last
    // reference to the connection goes.
    give_back_room(body_);
    body_held_.release();
    read_room_held_.release();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    // The last reference may be this very set; drop it after the call returns.
    asio::post(io_.context, [self = shared_from_this()] { self->io_.connections.erase(self); });
  }

  Shared& shared_;
  IoThread& io_;
  // Held while a route thread hands the connection back to waiting for a
  // request, and while the stopping server looks for waiting connections.
  host::runtime::ThreadMutex handover_;
  Socket socket_;
  Timer timer_;
  OpSlot io_slot_;     // the one read or write under way
  OpSlot timer_slot_;  // the deadline timer's wait
  // When the connection is closed unless it has moved on (steady clock
  // ticks; kNoDeadline while a route runs). Route threads store it too.
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  Clock::time_point armed_ = Clock::time_point::max();  // the timer's expiry, socket thread only
  Clock::time_point body_deadline_{};
  Clock::time_point write_progress_{};  // when the kernel last took answer bytes; socket thread only
  bool closed_ = false;  // socket thread only
  std::shared_ptr<Connection> held_;  // keeps the connection while its route job waits
  // Under `handover_`: the running route's presence, whether its answer has
  // begun, and whether the stop cut the request before it did.
  ServingClient* serving_ = nullptr;
  bool answer_begun_ = false;
  bool cut_before_answer_ = false;
  beast::flat_buffer buffer_;
  std::string answer_;  // the head of the answer being sent, its room kept for the next one
  // The body of the answer being sent: made for it, or shared with others.
  std::string owned_body_;
  std::shared_ptr<const std::string> shared_body_;
  std::string_view answer_body_;  // in one of the two
  std::string peer_address_;
  int peer_port_;
  Phase phase_ = Phase::head;
  std::size_t scanned_ = 0;
  bool head_started_ = false;
  std::size_t served_ = 0;
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool chunked_ = false;
  bool linger_after_ = false;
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
  host::runtime::MemoryReservation body_held_;    // its body, received and handed on
  host::runtime::MemoryReservation answer_held_;  // its answer until written
  // The read buffer's room past a head's read, against the connection's address.
  host::runtime::MemoryReservation read_room_held_;
};

void open_connection(Shared& shared, IoThread& io, Socket socket, std::string peer_address, int peer_port) {
  auto connection = std::make_shared<Connection>(shared, io, std::move(socket), std::move(peer_address), peer_port);
  asio::post(io.context, [connection] { connection->start(); });
}

void stop_if_waiting(Connection& connection) { connection.stop_if_waiting(); }

bool cut(Connection& connection) { return connection.cut(); }

host::runtime::SheddingPoint& busy_shed() {
  return host::runtime::shedding_point(host::runtime::ShedAt::requests_under_way);
}

}  // namespace vesk::web::http_transport
