#include "web/http_server.hpp"

#include "host/logging.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/mutex.hpp"
#include "json/json.hpp"
#include "web/caller_credentials.hpp"
#include "web/client_presence.hpp"
#include "web/content_coding.hpp"
#include "web/exact_room.hpp"
#include "web/headers.hpp"
#include "web/request.hpp"
#include "web/request_head.hpp"
#include "web/response.hpp"
#include "web/target.hpp"
#include "web/trusted_proxies.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vesk::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
// Bound to the io_context's own executor type: no type-erased executor per operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

// A read asks for at least this much room; bodies are read in larger steps.
constexpr std::size_t kHeadReadBytes = 4 * 1024;
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// A connection's buffer beyond this is given back once a request is done, so
// thousands of idle connections hold little memory.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// The strings of a head up to this size are kept for the connection's next one.
constexpr std::size_t kKeptHeadBytes = 16 * 1024;
// Request line and header lines on top of the field bytes the limit counts.
constexpr std::size_t kHeadOverheadBytes = 16 * 1024;
// Answers smaller than this fit in about one packet: compressing them saves no
// time on the wire and costs more than serving the request.
constexpr std::size_t kCompressFrom = 1024;
// After an answer that ends the connection early, unread request bytes are
// read and dropped for at most this long, so the peer sees the answer instead
// of a reset.
constexpr std::chrono::seconds kLingerTime{2};
// While the process holds more than its memory budget, an answer still
// unwritten after this long is cut off: its peer is not reading it.
constexpr std::chrono::seconds kOverBudgetWriteTime{5};
// Connections taken from the listen queue in a row before the accepting
// thread looks at its other work (the stop, the pause after a failure).
constexpr int kAcceptBatch = 256;
// Listen queues on the server's port. The kernel caps each queue (somaxconn,
// often 4096) and drops connection attempts past it, which their peers
// retry only a second later; a burst of thousands spreads over the queues.
constexpr std::size_t kListenQueues = 4;
// Room a connection keeps for its socket operation and its timer wait.
constexpr std::size_t kOpSlotBytes = 256;
// A compressed request body may expand to at most this many times its size
// (and to at least the floor, whatever it compressed to): legitimate bodies
// seldom compress past a few dozen times, bombs by a thousand.
constexpr std::size_t kMostInflateRatio = 200;
constexpr std::size_t kInflateFloorBytes = 1024 * 1024;
// A route whose body is larger starts on a carrier rather than on the socket
// thread: parsing it would hold up every other connection of that thread.
constexpr std::size_t kParseHereBytes = 4 * 1024;

// A field value that cannot end its line early or cut the head short.
bool safe_value(std::string_view value) {
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

Response transport_error(int status, std::string_view detail) {
  Response response = error_response(status, detail);
  if (status == 503) response.headers.add("Retry-After", "1");
  return response;
}

// Requests beyond what the server takes on at once, or that find no carrier
// to run on: counted in the list of places that shed load.
host::runtime::SheddingPoint& busy_shed() {
  static host::runtime::SheddingPoint& point =
      host::runtime::shedding_point("requests under way or waiting for a carrier", "VESK_HTTP_QUEUE_LIMIT");
  return point;
}

Response busy_answer() {
  busy_shed().count_refusal();
  return transport_error(503, "Service Unavailable");
}

// Frees a string's room. Assigning an empty string would not: a string
// moved from one held in place keeps its own room.
void give_back_room(std::string& text) noexcept { std::string().swap(text); }

// Writes an answer's head into room made for it at once (at most `most`
// bytes), so each short fixed piece costs a few moves rather than a call.
class HeadWriter {
 public:
  HeadWriter(std::string& out, std::size_t most) : out_(out) {
    const std::size_t start = out.size();
    out.resize(start + most);
    at_ = out.data() + start;
  }
  HeadWriter(const HeadWriter&) = delete;
  HeadWriter& operator=(const HeadWriter&) = delete;

  void put(std::string_view text) {
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  void put(char c) { *at_++ = c; }
  void put_number(std::uint64_t number) { at_ = std::to_chars(at_, at_ + kNumberBytes, number).ptr; }
  // Gives back the room not written.
  void finish() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }

 private:
  static constexpr std::size_t kNumberBytes = 20;
  std::string& out_;
  char* at_;
};

// An answer head's bytes beside its reason phrase and fields: the status
// line's, the framing fields' and the blank line's, with room to spare.
constexpr std::size_t kFixedHeadBytes = 192;

struct AnswerShape {
  bool keep_alive = true;
  bool head_only = false;  // a HEAD request: no body goes out
  int minor_version = 1;
};

// The status line and header fields of `response`, and its body unless it is
// streamed, appended to `out`. Fields a route may not set (framing,
// connection) or that are not valid HTTP are left out, so caller text can
// never split the head.
void serialize(Response& response, const Request& request, const AnswerShape& shape, std::string& out) {
  if (response.status < 100 || response.status > 599) {
    host::logger("web")->error("request {} answered with invalid status {}", request.request_id, response.status);
    response = error_response(500, "Internal Server Error");
  }
  const bool streamed = response.is_streaming();
  bool compressed = false;
  if (!streamed && response.body.size() >= kCompressFrom && !response.headers.contains("Content-Encoding") &&
      accepts_gzip(request.headers.value_or("Accept-Encoding", ""))) {
    std::string packed = gzip_compress(response.body);
    if (!packed.empty()) {
      response.body = std::move(packed);
      compressed = true;
    }
  }
  auto reason = reason_phrase(response.status);
  if (reason.empty()) reason = "Unknown";
  std::size_t most = kFixedHeadBytes + reason.size();
  for (const auto& [name, value] : response.headers) most += name.size() + value.size() + 4;
  const bool with_body = !streamed && !shape.head_only;
  out.reserve(out.size() + most + (with_body ? response.body.size() : 0));
  HeadWriter head(out, most);
  head.put("HTTP/1.1 ");
  head.put_number(static_cast<unsigned>(response.status));
  head.put(' ');
  head.put(reason);
  head.put("\r\n");
  for (const auto& [name, value] : response.headers) {
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
    if (!is_token(name) || !safe_value(value)) {
      host::logger("web")->warn("request {}: dropped an answer header field that is not valid HTTP",
                                request.request_id);
      continue;
    }
    head.put(name);
    head.put(": ");
    head.put(value);
    head.put("\r\n");
  }
  if (compressed) head.put("Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n");
  if (streamed) {
    if (!shape.head_only) head.put("Transfer-Encoding: chunked\r\n");
  } else if (response.status >= 200 && response.status != 204 && response.status != 304) {
    head.put("Content-Length: ");
    head.put_number(response.body.size());
    head.put("\r\n");
  }
  if (!shape.keep_alive) {
    head.put("Connection: close\r\n");
  } else if (shape.minor_version == 0) {
    head.put("Connection: keep-alive\r\n");
  }
  head.put("\r\n");
  head.finish();
  if (with_body) out += response.body;
}

std::string serialize(Response& response, const Request& request, const AnswerShape& shape) {
  std::string out;
  serialize(response, request, shape, out);
  return out;
}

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

class Connection;

// Holds one count of `count` until the scope ends, by return or exception.
struct CountedUntilReturn {
  std::atomic<std::size_t>& count;
  ~CountedUntilReturn() { count.fetch_sub(1); }
};

// The cap on connections: `configured`, or by default, and at most, seven
// eighths of the open-files limit, so that files, database and outbound
// connections still find descriptors when every connection is taken.
std::size_t connection_cap(std::size_t configured) {
  rlimit limit{};
  std::size_t most = std::numeric_limits<std::size_t>::max();
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t kept = std::max<std::size_t>(64, descriptors / 8);
    most = descriptors > kept + 16 ? descriptors - kept : 16;
  }
  if (configured == 0) return most == std::numeric_limits<std::size_t>::max() ? std::size_t{1} << 20 : most;
  if (configured > most) {
    host::logger("web")->warn("VESK_HTTP_MAX_CONNECTIONS={} is above what the open-files limit leaves room for; "
                              "using {}",
                              configured, most);
    return most;
  }
  return configured;
}

// One socket thread and the connections it owns (touched only on it).
struct IoThread {
  asio::io_context context{1};
  WorkGuard guard{context.get_executor()};
  std::unordered_set<std::shared_ptr<Connection>> connections;
  std::thread thread;
};

// What every connection of one server shares.
struct Shared {
  std::shared_ptr<const App> app;
  ServerSettings settings;
  HeadLimits limits;
  TrustedProxies proxies;
  std::size_t max_head_bytes = 0;
  // The shortest of the read, body, write and keep-alive times. A deadline
  // timer never waits longer than this at once, so any deadline at least this
  // far off can be moved later by storing it, from any thread, without
  // touching the timer.
  Clock::duration shortest_timeout{};
  std::shared_ptr<host::runtime::Executor> executor;
  // Routes started and not yet answered: each holds a fiber and its memory.
  std::atomic<std::size_t> under_way{0};
  std::atomic<bool> stopping{false};

  // Connections of all peers together, and the part of them only a peer
  // holding none yet may take.
  std::size_t max_connections = 0;
  std::size_t new_peer_reserve = 0;

  host::runtime::ThreadMutex mutex;
  std::condition_variable_any all_closed;
  std::size_t live = 0;                                // connections, under `mutex`
  Clock::time_point cap_logged{};                      // under `mutex`
  std::unordered_map<std::string, std::size_t> peers;  // open connections per address, under `mutex`
};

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
    if (auto it = shared_.peers.find(peer_address_); it != shared_.peers.end() && --it->second == 0) {
      shared_.peers.erase(it);
    }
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
      // The route's thread owns the socket until it answers, and may still
      // write to it: the peer is cut off, but the descriptor stays open (so
      // its number cannot be reused under the route) until the route is done.
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      close_now();
    }
    return in_progress;
  }

 private:
  enum class Phase { head, body, checking, running, writing, closing, closed };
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
    if (phase_ == Phase::writing && now - write_began_ >= kOverBudgetWriteTime &&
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
      answer_and_close(transport_error(400, "Incomplete request body"));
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
    body_held_.release();
    answer_held_.release();
    body_.clear();
    if (body_.capacity() > kKeptBufferBytes) body_.shrink_to_fit();
    answer_.clear();
    if (answer_.capacity() > kKeptBufferBytes) answer_.shrink_to_fit();
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    head_started_ = buffer_.size() > 0;
  }

  // The next request is read into the strings of this one: its head unless
  // that grew large, so a connection idle between requests holds little
  // memory, and its body (cut back below if large).
  void keep_request_room() {
    body_.swap(request_.body);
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
    const std::string_view data = buffered();
    const auto end = data.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
    if (end == std::string_view::npos) {
      scanned_ = data.size();
      if (data.size() > shared_.max_head_bytes) {
        answer_and_close(transport_error(431, "Request Header Fields Too Large"));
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
      answer_and_close(transport_error(refusal.status, refusal.detail));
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
    // pay: a credential nobody checked yet earns no share of its own.
    memory_key_ = host::runtime::MemoryBudget::key_slot(request_.remote_address);
    body_held_ = host::runtime::MemoryReservation(host::runtime::HeldFor::request_body, memory_key_);
    answer_held_ = host::runtime::MemoryReservation(host::runtime::HeldFor::answer, memory_key_);
    if (const std::string_view repeated = repeated_credential(request_.headers); !repeated.empty()) {
      answer_and_close(transport_error(400, "The " + std::string(repeated) + " header may be sent only once"));
      return;
    }

    body_limit_ = shared_.settings.max_body_bytes;
    if (remaining_ > body_limit_) {
      answer_and_close(transport_error(413, "Request body too large"));
      return;
    }
    // A body no key's share could hold is refused as such, before any of it is kept.
    if (const auto refusal = never_fits(remaining_); refusal != host::runtime::MemoryRefusal::none) {
      answer_and_close(transport_error(413, host::runtime::memory_refusal_text(refusal)));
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
        std::size_t memory_key = self->memory_key_;
        try {
          // A key the check verifies becomes the one the body counts against.
          const host::runtime::MemoryKeyScope memory(memory_key);
          verdict = check(self->request_);
          memory_key = host::runtime::current_memory_key();
        } catch (...) {
          verdict.refusal = error_response(500, "Internal Server Error");
        }
        asio::post(self->io_.context, [self, verdict = std::move(verdict), memory_key]() mutable {
          if (self->phase_ == Phase::closed) return;
          if (verdict.refusal) {
            self->answer_and_close(std::move(*verdict.refusal));
            return;
          }
          self->count_under(memory_key);
          if (verdict.open) {
            self->body_limit_ = std::min(self->body_limit_, self->shared_.settings.max_public_body_bytes);
          }
          if (verdict.max_body_bytes) self->body_limit_ = std::min(self->body_limit_, *verdict.max_body_bytes);
          if (self->remaining_ + self->body_.size() > self->body_limit_) {
            self->answer_and_close(transport_error(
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
      const std::size_t used = decoder_.feed(data, body_);
      buffer_.consume(used);
      if (!count_body()) return true;
      if (decoder_.state() == ChunkedDecoder::State::bad) {
        answer_and_close(transport_error(400, "Malformed chunked request body"));
        return true;
      }
      if (body_.size() > body_limit_) {
        answer_and_close(transport_error(413, "Request body too large"));
        return true;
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

  // Whether the request's key may hold `bytes` more: within its share, or
  // holding nothing else (one answer larger than a share still goes out).
  bool key_has_room_for(std::size_t bytes) const {
    const auto& budget = host::runtime::memory_budget();
    const std::size_t held = budget.used_by_key(memory_key_);
    return held == 0 || held + bytes <= budget.per_key_bytes();
  }

  // Whether `bytes` are more than the budget, or one key's share of it, holds at all.
  static host::runtime::MemoryRefusal never_fits(std::uint64_t bytes) {
    const auto& budget = host::runtime::memory_budget();
    if (bytes > budget.total_bytes()) return host::runtime::MemoryRefusal::larger_than_budget;
    if (bytes > budget.per_key_bytes()) return host::runtime::MemoryRefusal::larger_than_key_share;
    return host::runtime::MemoryRefusal::none;
  }

  // The request's bytes count from now on against the share of `key_slot`.
  void count_under(std::size_t key_slot) {
    memory_key_ = key_slot;
    body_held_.move_to_key(key_slot);
    answer_held_.move_to_key(key_slot);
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
    answer_and_close(transport_error(host::runtime::memory_refusal_status(refusal),
                                     host::runtime::memory_refusal_text(refusal)));
    return false;
  }

  bool content_coded() const {
    const std::string* coding = request_.headers.find("Content-Encoding");
    return coding != nullptr && !iequals(*coding, "identity");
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
    if (const std::string* coding = request_.headers.find("Content-Encoding");
        coding != nullptr && !body_.empty() && !iequals(*coding, "identity")) {
      if (!is_known_coding(*coding)) {
        answer(transport_error(415, "Unsupported Content-Encoding"));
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
        answer(transport_error(host::runtime::memory_refusal_status(refusal),
                               host::runtime::memory_refusal_text(refusal)));
        return;
      case InflateResult::too_large:
        answer(transport_error(413, limit < body_limit_ ? "Compressed request body expands more than " +
                                                              std::to_string(kMostInflateRatio) +
                                                              " times; send it uncompressed"
                                                        : std::string("Request body too large")));
        return;
      case InflateResult::bad:
        answer(transport_error(400, "Malformed compressed request body"));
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
    // The route starts here, on the socket thread, as a fiber of the
    // executor: most routes answer at once or soon wait on an outside
    // service (and then go on on a carrier), so handing every request to a
    // carrier would cost more than the route itself. The job holds the
    // connection through `held_`, so it captures one pointer and needs no
    // allocation.
    held_ = shared_from_this();
    std::function<void()> job = [this] {
      const std::shared_ptr<Connection> self = std::move(held_);
      const CountedUntilReturn counted{shared_.under_way};
      run_route();
    };
    // A large body is parsed before the route's first wait: that goes to a
    // carrier, so the other connections of this thread are not held up.
    const bool started = request_.body.size() > kParseHereBytes ? shared_.executor->try_submit(std::move(job))
                                                               : shared_.executor->try_run_here(std::move(job));
    if (!started) {
      held_.reset();
      shared_.under_way.fetch_sub(1);
      answer(busy_answer());
    }
  }

  // On a route thread.
  void run_route() {
    // Long work (a database statement) may ask whether the caller is still
    // there; the socket stays open, and untouched, until the answer is sent.
    ServingClient serving(socket_.native_handle(), shape_.minor_version >= 1);
    // What the route holds for the caller counts against its key's share.
    const host::runtime::MemoryKeyScope memory(memory_key_);
    Response response = key_has_room_for(0)
                            ? shared_.app->handle(request_)
                            : transport_error(503, host::runtime::memory_refusal_text(host::runtime::MemoryRefusal::key));
    // The route may have verified the caller's key: its answer is that key's.
    memory_key_ = host::runtime::current_memory_key();
    answer_held_.move_to_key(memory_key_);
    serving.answering();
    if (response.is_streaming() && !shape_.head_only && response.status >= 100 && response.status <= 599) {
      stream_answer(std::move(response));
      return;
    }
    answer_.clear();
    serialize(response, request_, shape_, answer_);
    // The body has served its route: it is not held beside the answer.
    give_back_room(request_.body);
    body_held_.release();
    if (!key_has_room_for(answer_.size())) {
      // The key's clients leave their answers unread: this one is not kept
      // as well, so they cannot push other keys' work out of the budget.
      response = transport_error(503, host::runtime::memory_refusal_text(host::runtime::MemoryRefusal::key));
      answer_.clear();
      serialize(response, request_, shape_, answer_);
    }
    // Nothing else touches the socket while the route runs, so the answer is
    // sent from here at once, without waiting for the socket thread; only
    // what the kernel cannot take now is left to it.
    const std::size_t sent = send_now(answer_);
    if (sent == answer_.size() && wait_from_worker()) return;
    asio::post(io_.context, [self = shared_from_this(), sent] {
      if (sent == self->answer_.size()) {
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

  // Sends without waiting; how many bytes the kernel took.
  std::size_t send_now(std::string_view bytes) {
    const int fd = socket_.native_handle();
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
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
    std::string head = serialize(response, request_, shape_);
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
    host::runtime::MemoryReservation held(host::runtime::HeldFor::answer, memory_key_);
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
      write_began_ = Clock::now();
      set_deadline(std::chrono::seconds(shared_.settings.write_timeout_seconds));
      asio::async_write(socket_, asio::buffer(bytes),
                        in_slot(io_slot_, [this, &sent](beast::error_code ec, std::size_t) {
                          // The producer may take its time before the next chunk.
                          if (!ec) clear_deadline();
                          sent.finish(!ec);
                        }));
    });
    std::unique_lock lock(sent.mutex);
    sent.done.wait(lock, [&] { return sent.ok.has_value(); });
    return *sent.ok;
  }

  // On the socket thread.
  void answer(Response response) {
    answer_.clear();
    serialize(response, request_, shape_, answer_);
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

  // Sends what is left of `answer_` from the socket thread.
  void write_answer(std::size_t already_sent) {
    if (phase_ == Phase::closed) return;
    // Made by work already admitted: counted until written, never refused.
    if (answer_held_.bytes() == 0) answer_held_.grow_admitted(answer_.capacity());
    phase_ = Phase::writing;
    write_began_ = Clock::now();
    set_deadline(std::chrono::seconds(shared_.settings.write_timeout_seconds));
    asio::async_write(socket_, asio::buffer(answer_) + already_sent,
                      in_slot(io_slot_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->close_now();
                          return;
                        }
                        self->finish_request();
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
    // A body cut off half-sent is given back at once, not when the last
    // reference to the connection goes.
    give_back_room(body_);
    body_held_.release();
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
  Clock::time_point write_began_{};  // socket thread only
  bool closed_ = false;  // socket thread only
  std::shared_ptr<Connection> held_;  // keeps the connection while its route job waits
  beast::flat_buffer buffer_;
  std::string answer_;  // the answer being sent, its room kept for the next one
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
  std::size_t memory_key_ = 0;
  host::runtime::MemoryReservation body_held_;    // its body, received and handed on
  host::runtime::MemoryReservation answer_held_;  // its answer until written
};

}  // namespace

struct HttpServer::Impl {
  Shared shared;
  std::vector<std::unique_ptr<IoThread>> io;
  // Accepting has a thread of its own: routes start on the socket threads,
  // and one that is busy must neither hold up new connections nor let a
  // burst overflow the listen queue.
  IoThread accepting;
  // One listening socket per listen queue, all on the server's port.
  struct Listener {
    explicit Listener(asio::io_context& context) : acceptor(context), retry(context) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;  // the pause after a failure
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  std::size_t next_io = 0;
  std::atomic<int> port{0};
  Clock::time_point descriptors_logged{};  // on the accepting thread

  host::runtime::ThreadMutex mutex;  // guards the flags below
  std::condition_variable_any changed;
  bool serving = false;
  bool finished = false;  // stop() has begun
  bool stopped = false;   // stop() has drained or cut every connection
  bool cut_routes_pending = false;  // stop() cut requests: the socket threads still run

  Impl(std::shared_ptr<const App> app, ServerSettings settings, std::shared_ptr<host::runtime::Executor> executor) {
    if (!app) throw std::invalid_argument("HTTP server needs an application");
    shared.app = std::move(app);
    shared.settings = settings;
    busy_shed().set_bound(settings.queue_limit);
    shared.limits.max_field_count = settings.max_header_count;
    shared.limits.max_field_bytes = settings.max_header_bytes;
    shared.proxies = TrustedProxies(settings.trusted_proxies, settings.trusted_proxy_header);
    shared.max_head_bytes = settings.max_header_bytes + kHeadOverheadBytes + 2 * settings.max_header_count;
    shared.shortest_timeout = std::chrono::seconds(std::max<long>(
        1, std::min({settings.read_timeout_seconds, settings.body_timeout_seconds, settings.write_timeout_seconds,
                     settings.keep_alive_seconds})));
    shared.max_connections = connection_cap(settings.max_connections);
    shared.new_peer_reserve = std::max<std::size_t>(1, shared.max_connections / 10);
    shared.executor = executor ? std::move(executor)
                               : std::make_shared<host::runtime::Executor>(std::max<std::size_t>(settings.threads, 1),
                                                                         settings.queue_limit + settings.threads);
    std::size_t threads = settings.io_threads;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < threads; ++i) io.push_back(std::make_unique<IoThread>());
  }

  void bind(const std::string& host, int requested) {
    try {
      auto& context = accepting.context;
      tcp::resolver resolver(context);
      const auto found = resolver.resolve(host, std::to_string(requested), tcp::resolver::passive);
      tcp::endpoint endpoint = found.begin()->endpoint();
      // The queues share the port, and a second server asking to share it
      // would be let in: a socket that does not share must be able to take
      // the port first, so a port in use still fails.
      if (endpoint.port() != 0) {
        tcp::acceptor alone(context);
        alone.open(endpoint.protocol());
        alone.set_option(tcp::acceptor::reuse_address(true));
        alone.bind(endpoint);
      }
      for (std::size_t i = 0; i < kListenQueues; ++i) {
        auto listener = std::make_unique<Listener>(context);
        tcp::acceptor& acceptor = listener->acceptor;
        acceptor.open(endpoint.protocol());
        // Lets a restart bind at once (past connections still closing).
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        const int on = 1;
        if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
          throw std::system_error(errno, std::generic_category());
        }
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
        // The listener is waited on; accept_waiting() itself must not wait.
        acceptor.non_blocking(true);
        // A requested port 0 is chosen by the first queue; the others join it.
        endpoint.port(acceptor.local_endpoint().port());
        listeners.push_back(std::move(listener));
      }
      port = endpoint.port();
    } catch (const std::exception&) {
      listeners.clear();
      throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(requested));
    }
  }

  // Waits until the listener has connections queued, then takes them. Each
  // goes to the socket thread whose turn it is when it is taken, whichever
  // queue it came from.
  void accept(Listener& listener) {
    listener.acceptor.async_wait(tcp::acceptor::wait_read, [this, &listener](beast::error_code ec) {
      if (shared.stopping) return;
      if (!ec) ec = accept_waiting(listener.acceptor);
      if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
        accept(listener);
        return;
      }
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        const auto now = Clock::now();
        if (now - descriptors_logged >= std::chrono::seconds(10)) {
          descriptors_logged = now;
          host::logger("web")->error("cannot accept connections: {} (open-files limit reached)", ec.message());
        }
      }
      // Out of descriptors, or another failure: pause rather than spin, then
      // go on accepting.
      listener.retry.expires_after(std::chrono::milliseconds(50));
      listener.retry.async_wait([this, &listener](beast::error_code wait_error) {
        if (!wait_error && !shared.stopping) accept(listener);
      });
    });
  }

  // Connections go to the socket threads in turn. The turn passes only once
  // a connection was taken: an attempt that finds none keeps it, or quiet
  // arrivals (one per trip, each followed by an empty look for more) would
  // all land on every other thread.
  IoThread& socket_thread_in_turn() { return *io[next_io]; }
  void pass_turn() { next_io = (next_io + 1) % io.size(); }

  // Takes the connections already queued one after the other, without a
  // trip through the reactor for each: a burst of thousands would otherwise
  // overflow the listen queue, and the kernel drops what does not fit (its
  // peers retry only a second later). Answers what ended the batch: nothing
  // (the batch is full), would_block (the queue is empty) or a failure.
  beast::error_code accept_waiting(tcp::acceptor& acceptor) {
    for (int i = 0; i < kAcceptBatch; ++i) {
      IoThread& target = socket_thread_in_turn();
      Socket socket(target.context);
      tcp::endpoint peer;
      beast::error_code ec;
      acceptor.accept(socket, peer, ec);
      // A peer that left while queued is no failure of ours.
      if (ec == asio::error::connection_aborted) continue;
      if (ec) return ec;
      pass_turn();
      admit(target, std::move(socket), peer);
    }
    return {};
  }

  void admit(IoThread& target, Socket socket, const tcp::endpoint& peer) {
    std::string address = peer.address().to_string();
    {
      std::lock_guard lock(shared.mutex);
      const auto found = shared.peers.find(address);
      const std::size_t open = found == shared.peers.end() ? 0 : found->second;
      // A trusted proxy carries the connections of every caller behind it.
      if (open >= shared.settings.max_connections_per_peer && !shared.proxies.trusts(address)) {
        return;  // closed as `socket` goes
      }
      // A peer already holding connections may not take the last ones.
      const std::size_t room =
          open == 0 ? shared.max_connections : shared.max_connections - shared.new_peer_reserve;
      if (shared.live >= room) {
        log_cap_reached(address);
        return;
      }
      ++shared.peers[address];
      ++shared.live;
    }
    auto connection = std::make_shared<Connection>(shared, target, std::move(socket), std::move(address), peer.port());
    asio::post(target.context, [connection] { connection->start(); });
  }

  // Under shared.mutex; at most one line every ten seconds.
  void log_cap_reached(const std::string& address) {
    const auto now = Clock::now();
    if (now - shared.cap_logged < std::chrono::seconds(10)) return;
    shared.cap_logged = now;
    host::logger("web")->warn(
        "connection cap reached: {} open of {} (the last {} kept for new peers); closing a connection from {}",
        shared.live, shared.max_connections, shared.new_peer_reserve, address);
  }

  void serve() {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      serving = true;
    }
    asio::post(accepting.context, [this] {
      for (const auto& listener : listeners) accept(*listener);
    });
    run_on_own_thread(accepting);
    for (auto& thread : io) run_on_own_thread(*thread);
  }

  static void run_on_own_thread(IoThread& thread) {
    thread.thread = std::thread([context = &thread.context] {
      // A failure escaping one handler must not end the process: the
      // handlers catch what they expect, this catches what they missed.
      while (true) {
        try {
          context->run();
          return;
        } catch (const std::exception& e) {
          host::logger("web")->error("socket thread: {}", e.what());
        }
      }
    });
  }

  std::size_t stop() {
    std::unique_lock lock(mutex);
    if (finished) {
      // Another caller is stopping: return once it is done.
      changed.wait(lock, [this] { return stopped; });
      return 0;
    }
    finished = true;
    const bool was_serving = serving;
    lock.unlock();
    shared.stopping = true;
    std::size_t cut = 0;
    if (was_serving) {
      asio::post(accepting.context, [this] {
        beast::error_code ignored;
        for (const auto& listener : listeners) {
          listener->acceptor.close(ignored);
          listener->retry.cancel();
        }
      });
      for (auto& thread : io) {
        asio::post(thread->context, [thread = thread.get()] {
          const auto connections = thread->connections;
          for (const auto& connection : connections) connection->stop_if_waiting();
        });
      }
      const auto grace = std::chrono::seconds(shared.settings.shutdown_grace_seconds);
      bool drained = false;
      {
        std::unique_lock wait(shared.mutex);
        drained = shared.all_closed.wait_for(wait, grace, [this] { return shared.live == 0; });
      }
      if (drained) {
        join_threads();
      } else {
        cut = cut_connections();
        host::logger("web")->warn("requests still in progress {} s after the stop began: {} cut", grace.count(),
                                  cut);
        // The socket threads go on until the server is destroyed: the routes
        // cut off still hold their connections, which hand their last work
        // to those threads when the routes return.
        cut_routes_pending = true;
      }
    } else {
      listeners.clear();
    }
    lock.lock();
    stopped = true;
    changed.notify_all();
    return cut;
  }

  // Ends every connection on its socket thread; answers how many requests were in progress.
  std::size_t cut_connections() {
    std::vector<std::future<std::size_t>> counts;
    for (auto& thread : io) {
      auto counted = std::make_shared<std::promise<std::size_t>>();
      counts.push_back(counted->get_future());
      asio::post(thread->context, [thread = thread.get(), counted] {
        std::size_t cut = 0;
        const auto connections = thread->connections;
        for (const auto& connection : connections) cut += connection->cut() ? 1 : 0;
        counted->set_value(cut);
      });
    }
    std::size_t cut = 0;
    for (auto& count : counts) {
      // A route that blocks the socket thread it started on (instead of
      // waiting as a fiber) keeps that thread's connections from being cut;
      // the stop does not wait for it.
      if (count.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        host::logger("web")->error("a socket thread is held by a route: its connections were not cut");
        continue;
      }
      cut += count.get();
    }
    return cut;
  }

  void join_threads() {
    accepting.guard.reset();
    for (auto& thread : io) thread->guard.reset();
    accepting.context.stop();
    if (accepting.thread.joinable()) accepting.thread.join();
    for (auto& thread : io) {
      thread->context.stop();
      if (thread->thread.joinable()) thread->thread.join();
    }
    listeners.clear();
  }

  // After a stop that cut requests: waits for their routes to return (their
  // connections refer to this server), then ends the socket threads.
  void finish_cut_routes() {
    if (!cut_routes_pending) return;
    {
      std::unique_lock wait(shared.mutex);
      shared.all_closed.wait(wait, [this] { return shared.live == 0; });
    }
    join_threads();
    cut_routes_pending = false;
  }

  void wait_until_stopped() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return stopped; });
  }
};

HttpServer::HttpServer(std::shared_ptr<const App> app, ServerSettings settings,
                       std::shared_ptr<host::runtime::Executor> executor)
    : impl_(std::make_unique<Impl>(std::move(app), settings, std::move(executor))) {}

HttpServer::~HttpServer() {
  stop();
  impl_->finish_cut_routes();
}

int HttpServer::start(const std::string& host, int port) {
  impl_->bind(host, port);
  impl_->serve();
  return impl_->port;
}

void HttpServer::listen(const std::string& host, int port) {
  impl_->bind(host, port);
  host::logger("web")->info("serving HTTP on {}:{}", host, impl_->port.load());
  impl_->serve();
  impl_->wait_until_stopped();
}

int HttpServer::port() const noexcept { return impl_->port; }

std::size_t HttpServer::stop() { return impl_->stop(); }

}  // namespace vesk::web
