#include "web/http_server.hpp"

#include "host/logging.hpp"
#include "web/client_presence.hpp"
#include "web/headers.hpp"
#include "web/request.hpp"
#include "web/request_head.hpp"
#include "web/response.hpp"
#include "web/target.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::web {
namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

// httplib calls its error handler for every answer with status >= 400, ours
// included. Our answers carry this field so the handler leaves them alone and
// fills only the library's own bare errors; it is removed before sending.
constexpr const char* kAppAnswer = "X-Vesk-App-Answer";
// httplib would parse a multipart body itself and keep no raw bytes; the
// Content-Type is parked under this name until our handler has the body.
constexpr const char* kParkedContentType = "X-Vesk-Parked-Content-Type";

// Fields httplib adds to every request; not sent by the peer.
bool is_transport_field(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// httplib hands the handlers a const Request that it owns as a non-const local;
// changing it (steering how the library reads the body or ends the connection,
// dropping ranges) is therefore well defined.
httplib::Request& owned(const httplib::Request& request) { return const_cast<httplib::Request&>(request); }

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool safe_field(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// The detail of an error the transport answers itself.
std::string_view transport_detail(int status) {
  if (status == 413) return "Request body too large";
  const auto reason = reason_phrase(status);
  return reason.empty() ? std::string_view("Error") : reason;
}

// Makes the library end the connection after this answer (its unread body, if
// any, would otherwise be taken for the next request).
void close_after(httplib::Request& in) {
  in.headers.erase("Connection");
  in.set_header("Connection", "close");
}

void write_json_error(httplib::Response& out, int status, std::string_view detail) {
  out.status = status;
  out.set_content(json::dump(json::Object{{"detail", detail}}), "application/json");
}

// Answers smaller than this fit in about one packet: compressing them saves no
// time on the wire and costs more than serving the request.
constexpr std::size_t kCompressFrom = 1024;

// Whether the peer takes gzip: listed in Accept-Encoding without q=0.
bool accepts_gzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const auto semicolon = item.find(';');
    std::string_view name = item.substr(0, semicolon);
    name = name.substr(std::min(name.find_first_not_of(" \t"), name.size()));
    name = name.substr(0, name.find_last_not_of(" \t") + 1);
    if (!iequals(name, "gzip")) continue;
    if (semicolon == std::string_view::npos) return true;
    std::string params(item.substr(semicolon + 1));
    params.erase(std::remove_if(params.begin(), params.end(), [](char c) { return c == ' ' || c == '\t'; }),
                 params.end());
    const auto q = ascii_lower(params).find("q=");
    if (q == std::string::npos) return true;
    double weight = 0;
    std::from_chars(params.data() + q + 2, params.data() + params.size(), weight);
    return weight > 0;
  }
  return false;
}


int poll_for(int fd, short events, long timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    const int n = ::poll(&p, 1, static_cast<int>(timeout_ms));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::string address_text(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    port = ntohs(v4->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    port = ntohs(v6->sin6_port);
  }
  return text;
}

struct Endpoint {
  bool known = false;
  std::string ip;
  int port = 0;
};

// One connection's byte stream. Unlike the library's own, it lives as long as
// the connection (bytes read ahead stay for the next request) and it keeps a
// copy of each request head, from which header fields are taken verbatim.
//
// Socket calls are tried first and waited for only when the kernel cannot
// take or give bytes at once, and the head of a fixed-length answer is held
// back until its body is written, so a typical exchange costs one receive and
// one send instead of a poll before every call and a packet for the head alone.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, int wake_fd, long read_timeout_ms, long write_timeout_ms, std::size_t max_head_bytes)
      : sock_(sock),
        wake_fd_(wake_fd),
        read_timeout_ms_(read_timeout_ms),
        write_timeout_ms_(write_timeout_ms),
        max_head_bytes_(max_head_bytes) {}

  void begin_request() {
    head_.clear();
    head_complete_ = false;
    fields_parsed_ = false;
    fields_ = {};
    hold_head_ = true;
    wrote_ = false;
  }

  // The header fields of the current request, parsed once from its head.
  const Headers& fields() {
    if (!fields_parsed_) {
      fields_ = parse_head_fields(head_);
      fields_parsed_ = true;
    }
    return fields_;
  }

  // The same, handed over for good: the request is served with them.
  Headers take_fields() {
    (void)fields();
    return std::move(fields_);
  }

  // A streamed answer sends its head at once: the peer may act on it long
  // before the first chunk is produced.
  void send_head_at_once() { hold_head_ = false; }

  // Sends whatever is held back; false when the peer is gone or too slow.
  [[nodiscard]] bool flush() {
    if (pending_.empty()) return true;
    const bool ok = send_all(pending_.data(), pending_.size());
    pending_.clear();
    return ok;
  }

  // Waits up to `timeout_ms` for the next request; false when none comes, the
  // server is stopping (the wake descriptor turns readable) or `give_up()`
  // turns true, which is checked every `slice_ms`.
  template <typename GiveUp>
  bool wait_for_request(long timeout_ms, long slice_ms, const GiveUp& give_up) const {
    if (offset_ < size_) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd p[2] = {{sock_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A request that has arrived is served even when others wait.
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const int n = ::poll(p, 2, static_cast<int>(std::min<long>(left.count(), slice_ms)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n > 0) return p[1].revents == 0 && p[0].revents != 0;
      if (give_up()) return false;
    }
  }

  bool is_readable() const override { return offset_ < size_ || poll_for(sock_, POLLIN, read_timeout_ms_) > 0; }

  bool is_writable() const override { return pending_.empty() ? poll_for(sock_, POLLOUT, write_timeout_ms_) > 0 : true; }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ == size_) {
      // An interim answer (100 Continue) must reach the peer before it sends the body.
      if (!flush()) return -1;
      const ssize_t n = receive();
      if (n <= 0) return n;
      offset_ = 0;
      size_ = static_cast<std::size_t>(n);
    }
    // The library reads a request head one byte per call.
    if (size == 1) {
      *ptr = buffer_[offset_++];
      if (!head_complete_ && !record(*ptr)) return -1;
      return 1;
    }
    const std::size_t take = std::min(size, size_ - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, take);
    offset_ += take;
    if (!head_complete_) {
      for (std::size_t i = 0; i < take && !head_complete_; ++i) {
        if (!record(ptr[i])) return -1;
      }
    }
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (hold_head_ && !wrote_) {
      // The library writes an answer's head in one call, then its body.
      wrote_ = true;
      pending_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    wrote_ = true;
    if (!pending_.empty()) {
      if (pending_.size() + size <= kCoalesceBytes) {
        pending_.append(ptr, size);
        return flush() ? static_cast<ssize_t>(size) : -1;
      }
      if (!flush()) return -1;
    }
    return send_all(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!remote_.known) remote_ = endpoint(::getpeername);
    ip = remote_.ip;
    port = remote_.port;
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!local_.known) local_ = endpoint(::getsockname);
    ip = local_.ip;
    port = local_.port;
  }

  socket_t socket() const override { return sock_; }

 private:
  // Larger bodies go out in a call of their own rather than being copied.
  static constexpr std::size_t kCoalesceBytes = 64 * 1024;

  ssize_t receive() {
    while (true) {
      const ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (poll_for(sock_, POLLIN, read_timeout_ms_) <= 0) return -1;
    }
  }

  bool send_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(sock_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      if (poll_for(sock_, POLLOUT, write_timeout_ms_) <= 0) return false;
    }
    return true;
  }

  Endpoint endpoint(int (*query)(int, sockaddr*, socklen_t*)) const {
    Endpoint e;
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (query(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) e.ip = address_text(addr, e.port);
    e.known = true;
    return e;
  }

  // Keeps the head up to its blank line; a head beyond the limit ends the
  // connection (the library itself bounds line length, not the number of lines).
  bool record(char c) {
    head_.push_back(c);
    const std::size_t n = head_.size();
    if (c == '\n' && n >= 4 && head_.compare(n - 4, 4, "\r\n\r\n") == 0) {
      head_complete_ = true;
      return true;
    }
    return n <= max_head_bytes_;
  }

  int sock_;
  int wake_fd_;
  long read_timeout_ms_;
  long write_timeout_ms_;
  std::size_t max_head_bytes_;
  std::array<char, 16 * 1024> buffer_{};
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
  std::string head_;
  bool head_complete_ = false;
  bool fields_parsed_ = false;
  Headers fields_;
  bool hold_head_ = true;
  bool wrote_ = false;
  std::string pending_;
  mutable Endpoint remote_;
  mutable Endpoint local_;
};

// The stream of the request this worker thread is serving, so the handlers
// (which the library calls with its own Request only) reach the raw head.
thread_local ConnectionStream* t_stream = nullptr;

// The worker pool. It publishes how many accepted connections find no idle
// worker to take them up: while there are any, workers hand their keep-alive
// connections back instead of waiting on them. (A connection merely queued
// for a worker that is about to take it up is no such backlog.)
class CountingPool final : public httplib::TaskQueue {
 public:
  CountingPool(std::size_t threads, std::atomic<long>& backlog) : backlog_(backlog) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  CountingPool(const CountingPool&) = delete;
  CountingPool& operator=(const CountingPool&) = delete;
  ~CountingPool() override = default;

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
      publish();
    }
    ready_.notify_one();
  }

  // Lets the queued connections be served, then ends the workers.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        publish();
        ready_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
        --idle_;
        if (jobs_.empty()) {
          publish();
          return;
        }
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        publish();
      }
      fn();
    }
  }

  // Called with the mutex held.
  void publish() {
    const auto queued = static_cast<long>(jobs_.size());
    const auto idle = static_cast<long>(idle_);
    backlog_.store(queued > idle ? queued - idle : 0, std::memory_order_relaxed);
  }

  std::atomic<long>& backlog_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
  std::vector<std::thread> threads_;
};

// httplib's server with our connection loop: each accepted socket is served by
// a ConnectionStream with TCP_NODELAY (small JSON answers must not wait for
// Nagle's algorithm), and idle keep-alive waits end as soon as the server stops.
// A worker is held by its connection between requests too, so while accepted
// connections wait for a worker, kept-alive ones are closed after their current
// answer or within a slice of their idle wait: idle clients never starve new ones.
class Transport final : public httplib::Server {
 public:
  explicit Transport(std::size_t max_head_bytes)
      : max_head_bytes_(max_head_bytes), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) throw std::runtime_error("cannot create the HTTP server's wake-up descriptor");
  }

  // The worker pool, `threads` strong, whose queue this transport watches.
  void use_threads(std::size_t threads) {
    new_task_queue = [this, threads] { return new CountingPool(threads, backlog_); };
  }
  ~Transport() override { ::close(wake_fd_); }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The library listens with a backlog of 5: a burst of new clients overflows
  // it and some of them see their connection fail. Listening again on the
  // bound socket raises the backlog to the system's limit.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

  // Ends every idle keep-alive wait, now and later; for stopping.
  void wake_idle_connections() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_fd_, &one, sizeof(one));
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    const long read_ms = static_cast<long>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
    const long write_ms = static_cast<long>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
    ConnectionStream stream(sock, wake_fd_, read_ms, write_ms, max_head_bytes_);
    bool ok = false;
    const auto others_waiting = [this] { return backlog_.load(std::memory_order_relaxed) > 0; };
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (svr_sock_ == INVALID_SOCKET) break;
      if (!stream.wait_for_request(static_cast<long>(keep_alive_timeout_sec_) * 1000, kIdleSliceMs, others_waiting)) {
        break;
      }
      bool closed = false;
      stream.begin_request();
      t_stream = &stream;
      const ServingClient serving(sock);
      // While others wait, the answer announces the close. A wait that begins
      // later is cut by the idle wait above, not at once: a next request the
      // peer has already sent is still served rather than lost.
      ok = process_request(stream, left == 1 || others_waiting(), closed, nullptr);
      t_stream = nullptr;
      ok = stream.flush() && ok;
      if (!ok || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // How long a waiting connection may wait for an idle keep-alive one to yield.
  static constexpr long kIdleSliceMs = 20;

  std::size_t max_head_bytes_;
  int wake_fd_;
  // Connections accepted and queued beyond the idle workers.
  std::atomic<long> backlog_{0};
};

}  // namespace

struct HttpServer::Impl {
  std::shared_ptr<const App> app;
  ServerSettings settings;
  Transport server;
  std::atomic<int> port{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool bound = false;
  bool stopping = false;
  bool finished = false;
  std::thread thread;

  Impl(std::shared_ptr<const App> a, ServerSettings s)
      : app(std::move(a)), settings(s), server(2 * s.max_header_bytes + 16 * 1024) {
    configure();
  }

  void configure() {
    server.use_threads(settings.threads);
    // SO_REUSEADDR (not the library's SO_REUSEPORT) lets a restart bind at
    // once while a second server on the same port still fails.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    server.set_keep_alive_max_count(settings.keep_alive_max_requests);
    server.set_keep_alive_timeout(settings.keep_alive_seconds);
    server.set_read_timeout(settings.read_timeout_seconds, 0);
    server.set_write_timeout(settings.write_timeout_seconds, 0);
    server.set_payload_max_length(settings.max_body_bytes);

    server.set_pre_routing_handler([this](const httplib::Request& in, httplib::Response& out) {
      return before_body(owned(in), out);
    });
    server.Get(".*", [this](const httplib::Request& in, httplib::Response& out) { serve(owned(in), out, nullptr); });
    server.Options(".*", [this](const httplib::Request& in, httplib::Response& out) { serve(owned(in), out, nullptr); });
    auto with_body = [this](const httplib::Request& in, httplib::Response& out, const httplib::ContentReader& reader) {
      serve(owned(in), out, &reader);
    };
    server.Post(".*", with_body);
    server.Put(".*", with_body);
    server.Patch(".*", with_body);
    server.Delete(".*", with_body);

    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& in, httplib::Response& out) {
          owned(in).ranges.clear();
          if (out.has_header(kAppAnswer)) {
            out.headers.erase(kAppAnswer);
            return HandlerResponse::Unhandled;
          }
          write_json_error(out, out.status, transport_detail(out.status));
          return HandlerResponse::Handled;
        }));
    server.set_exception_handler([](const httplib::Request& in, httplib::Response& out, std::exception_ptr) {
      host::logger("web")->error("transport failure while serving {} {}", in.method, in.path);
      out.status = 500;
      out.body.clear();
    });
  }

  // The request's header fields as sent: from the raw head when this worker
  // serves through a ConnectionStream, else from the library's (decoded) map.
  static Headers fields_of(const httplib::Request& in) {
    if (t_stream != nullptr) return t_stream->take_fields();
    Headers headers;
    for (const auto& [name, value] : in.headers) {
      if (is_transport_field(name)) continue;
      headers.add(name == kParkedContentType ? "Content-Type" : name, value);
    }
    return headers;
  }

  // Runs once the head of a request is read, before its body.
  HandlerResponse before_body(httplib::Request& in, httplib::Response& out) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    const Headers fallback = t_stream == nullptr ? fields_of(in) : Headers{};
    for (const auto& [name, value] : t_stream != nullptr ? t_stream->fields() : fallback) {
      ++count;
      bytes += name.size() + value.size();
    }
    if (count > settings.max_header_count || bytes > settings.max_header_bytes) {
      close_after(in);
      write_json_error(out, 431, transport_detail(431));
      out.set_header(kAppAnswer, "1");
      return HandlerResponse::Handled;
    }
    const bool carries_body = in.method == "POST" || in.method == "PUT" || in.method == "PATCH" || in.method == "DELETE";
    if (carries_body && !in.has_header("Content-Length") && !in.has_header("Transfer-Encoding")) {
      // Without either field an HTTP/1.1 request has no body; the library
      // would instead read until the peer closes.
      in.set_header("Content-Length", "0");
    }
    // The library compresses an answer on its own whenever the peer allows it,
    // brotli first at its slowest setting (milliseconds for a few bytes), and
    // streams too, where the compressor holds events back until enough bytes
    // gather. send() grants it gzip where that pays off.
    in.headers.erase("Accept-Encoding");
    if (in.is_multipart_form_data()) {
      auto value = in.get_header_value("Content-Type");
      in.headers.erase("Content-Type");
      in.set_header(kParkedContentType, value);
    }
    return HandlerResponse::Unhandled;
  }

  void serve(httplib::Request& in, httplib::Response& out, const httplib::ContentReader* reader) {
    Request request;
    request.method = in.method;
    auto [raw_path, query] = split_target(in.target);
    request.path = percent_decode(raw_path);
    request.query_params = parse_query(query);
    request.query_string = std::move(query);
    request.headers = fields_of(in);
    request.remote_address = in.remote_addr;
    request.remote_port = in.remote_port;
    request.request_id = new_request_id();
    // Ranges are not served: the library would cut the body of a 200 answer.
    in.ranges.clear();

    if (reader != nullptr) {
      const auto declared = in.get_header_value<std::uint64_t>("Content-Length");
      request.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(declared, settings.max_body_bytes)));
      // The limit is checked on what arrives (chunked or compressed bodies
      // carry no trustworthy length). Past it the rest is read and dropped, up
      // to as much again, so the peer sees the 413 instead of a reset.
      std::uint64_t received = 0;
      const std::uint64_t limit = settings.max_body_bytes;
      const bool complete = (*reader)([&](const char* data, std::size_t size) {
        received += size;
        if (received > limit) {
          request.body.clear();
          return received <= 2 * limit;
        }
        request.body.append(data, size);
        return true;
      });
      // A declared length beyond the limit is refused by the library itself,
      // which then skips that many bytes: the connection stays usable.
      const bool skipped_by_library = out.status == 413;
      const bool too_large = received > limit || skipped_by_library;
      if (!complete || too_large) {
        if (!complete && !skipped_by_library) close_after(in);
        write_json_error(out, too_large ? 413 : 400, too_large ? transport_detail(413) : "Incomplete request body");
        out.set_header(kAppAnswer, "1");
        return;
      }
    }

    Response response = app->handle(request);
    send(std::move(response), request, in, out);
  }

  void send(Response response, const Request& request, httplib::Request& in, httplib::Response& out) {
    if (response.status < 100 || response.status > 599) {
      host::logger("web")->error("request {} answered with invalid status {}", request.request_id, response.status);
      response = error_response(500, "Internal Server Error");
    }
    out.status = response.status;
    std::string content_type;
    for (const auto& [name, value] : response.headers) {
      if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
      if (!safe_field(name, value)) {
        host::logger("web")->warn("request {}: dropped an answer header field that is not valid HTTP",
                                  request.request_id);
        continue;
      }
      if (response.stream && iequals(name, "content-type")) {
        content_type = value;
        continue;
      }
      out.headers.emplace(name, value);
    }
    if (response.status >= 400) out.set_header(kAppAnswer, "1");
    if (!response.stream) {
      // An answer that names its own encoding is sent as it is.
      if (response.body.size() >= kCompressFrom && !response.headers.contains("Content-Encoding") &&
          accepts_gzip(request.headers.value_or("Accept-Encoding", ""))) {
        in.set_header("Accept-Encoding", "gzip");
      }
      out.body = std::move(response.body);
      return;
    }
    if (t_stream != nullptr) t_stream->send_head_at_once();
    auto producer = std::move(response.stream);
    const std::string request_id = request.request_id;
    out.set_chunked_content_provider(
        content_type.empty() ? "application/octet-stream" : content_type,
        [producer, request_id](std::size_t, httplib::DataSink& sink) {
          try {
            producer([&sink](std::string_view chunk) {
              // An empty chunk would end the chunked body early.
              return chunk.empty() || sink.write(chunk.data(), chunk.size());
            });
          } catch (...) {
            host::logger("web")->error("request {}: streamed answer failed; connection aborted", request_id);
            return false;
          }
          sink.done();
          return true;
        });
  }

  void bind(const std::string& host, int requested) {
    int actual = -1;
    if (requested == 0) {
      actual = server.bind_to_any_port(host);
    } else if (server.bind_to_port(host, requested)) {
      actual = requested;
    }
    if (actual <= 0) throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(requested));
    server.widen_backlog();
    port = actual;
    std::lock_guard lock(mutex);
    bound = true;
  }

  void run() {
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        finished = true;
        changed.notify_all();
        return;
      }
    }
    server.listen_after_bind();
    std::lock_guard lock(mutex);
    finished = true;
    changed.notify_all();
  }

  void stop() {
    std::unique_lock lock(mutex);
    stopping = true;
    if (bound) {
      // The library ignores stop() until its accept loop runs; retry until the
      // loop has started and ended.
      bool stop_sent = false;
      while (!finished) {
        if (!stop_sent && server.is_running()) {
          server.stop();
          server.wake_idle_connections();
          stop_sent = true;
        }
        changed.wait_for(lock, std::chrono::milliseconds(5));
      }
    }
    lock.unlock();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
};

HttpServer::HttpServer(std::shared_ptr<const App> app, ServerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(app), settings)) {
  if (!impl_->app) throw std::invalid_argument("HTTP server needs an application");
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::start(const std::string& host, int port) {
  impl_->bind(host, port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  return impl_->port;
}

void HttpServer::listen(const std::string& host, int port) {
  impl_->bind(host, port);
  host::logger("web")->info("serving HTTP on {}:{}", host, impl_->port.load());
  impl_->run();
}

int HttpServer::port() const noexcept { return impl_->port; }

void HttpServer::stop() { impl_->stop(); }

}  // namespace vesk::web
