#include "web/http_server.hpp"

#include "host/logging.hpp"
#include "web/request.hpp"
#include "web/request_head.hpp"
#include "web/response.hpp"
#include "web/target.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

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

// One connection's byte stream. Unlike the library's own, it lives as long as
// the connection (bytes read ahead stay for the next request) and it keeps a
// copy of each request head, from which header fields are taken verbatim.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, long read_timeout_ms, long write_timeout_ms, std::size_t max_head_bytes)
      : sock_(sock),
        read_timeout_ms_(read_timeout_ms),
        write_timeout_ms_(write_timeout_ms),
        max_head_bytes_(max_head_bytes) {}

  void begin_request() {
    head_.clear();
    head_complete_ = false;
    fields_parsed_ = false;
    fields_ = {};
  }

  // The header fields of the current request, parsed once from its head.
  const Headers& fields() {
    if (!fields_parsed_) {
      fields_ = parse_head_fields(head_);
      fields_parsed_ = true;
    }
    return fields_;
  }

  // Waits up to `timeout_ms` for the next request; false when none comes or
  // the server is stopping (checked every 50 ms so a stop is not held up by
  // idle keep-alive connections).
  bool wait_for_request(long timeout_ms, const std::atomic<socket_t>& listener) const {
    if (offset_ < size_) return true;
    for (long waited = 0; waited < timeout_ms; waited += 50) {
      if (listener == INVALID_SOCKET) return false;
      const int n = poll_for(sock_, POLLIN, std::min(50L, timeout_ms - waited));
      if (n != 0) return n > 0;
    }
    return false;
  }

  bool is_readable() const override { return offset_ < size_ || poll_for(sock_, POLLIN, read_timeout_ms_) > 0; }

  bool is_writable() const override { return poll_for(sock_, POLLOUT, write_timeout_ms_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (offset_ == size_) {
      if (!is_readable()) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      offset_ = 0;
      size_ = static_cast<std::size_t>(n);
    }
    const std::size_t take = std::min(size, size_ - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, take);
    offset_ += take;
    if (!head_complete_ && !record(ptr, take)) return -1;
    return static_cast<ssize_t>(take);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = address_text(addr, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = address_text(addr, port);
  }

  socket_t socket() const override { return sock_; }

 private:
  // Keeps the head; a head beyond the limit ends the connection (the library
  // itself bounds line length, not the number of lines).
  bool record(const char* data, std::size_t size) {
    const std::size_t search_from = head_.size() < 3 ? 0 : head_.size() - 3;
    head_.append(data, size);
    if (head_.find("\r\n\r\n", search_from) != std::string::npos) {
      head_complete_ = true;
      return true;
    }
    return head_.size() <= max_head_bytes_;
  }

  int sock_;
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
};

// The stream of the request this worker thread is serving, so the handlers
// (which the library calls with its own Request only) reach the raw head.
thread_local ConnectionStream* t_stream = nullptr;

// httplib's server with our connection loop: each accepted socket is served by
// a ConnectionStream with TCP_NODELAY (small JSON answers must not wait for
// Nagle's algorithm), and idle keep-alive waits end as soon as the server stops.
class Transport final : public httplib::Server {
 public:
  explicit Transport(std::size_t max_head_bytes) : max_head_bytes_(max_head_bytes) {}

  // The library listens with a backlog of 5: a burst of new clients overflows
  // it and some of them see their connection fail. Listening again on the
  // bound socket raises the backlog to the system's limit.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    const long read_ms = static_cast<long>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
    const long write_ms = static_cast<long>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
    ConnectionStream stream(sock, read_ms, write_ms, max_head_bytes_);
    bool ok = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (svr_sock_ == INVALID_SOCKET) break;
      if (!stream.wait_for_request(static_cast<long>(keep_alive_timeout_sec_) * 1000, svr_sock_)) break;
      bool closed = false;
      stream.begin_request();
      t_stream = &stream;
      ok = process_request(stream, left == 1, closed, nullptr);
      t_stream = nullptr;
      if (!ok || closed) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  std::size_t max_head_bytes_;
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
    const std::size_t threads = settings.threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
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
    if (t_stream != nullptr) return t_stream->fields();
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
    for (const auto& [name, value] : fields_of(in)) {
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
    send(std::move(response), request, out);
  }

  void send(Response response, const Request& request, httplib::Response& out) {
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
      out.body = std::move(response.body);
      return;
    }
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
