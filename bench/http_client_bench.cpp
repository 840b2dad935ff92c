// Sequential round trips of the outbound client to a loopback server, next to
// the same exchange on a bare socket: the gap is what the client itself costs
// per call (connection reuse, waits, extra writes).

#include "http/curl_client.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/response.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";

void set_nodelay(int fd) {
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
}

// Keep-alive HTTP/1.1 on loopback, one thread per connection, as little work
// per request as possible: reads a head and its Content-Length body, writes
// one fixed answer in one send.
class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("loopback server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      set_nodelay(fd);
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([fd] { serve(fd); });
    }
  }

  static void serve(int fd) {
    serve_requests(fd);
    ::close(fd);
  }

  static void serve_requests(int fd) {
    std::string in;
    char buffer[16 * 1024];
    while (true) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return;
        in.append(buffer, static_cast<std::size_t>(n));
      }
      std::size_t body = 0;
      if (const auto at = in.find("ontent-Length: "); at != std::string::npos && at < end) {
        body = std::strtoul(in.c_str() + at + 15, nullptr, 10);
      }
      while (in.size() < end + 4 + body) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) return;
        in.append(buffer, static_cast<std::size_t>(n));
      }
      in.erase(0, end + 4 + body);
      if (::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kAnswer.size())) {
        return;
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

LoopbackServer& server() {
  static LoopbackServer instance;
  return instance;
}

std::string url(std::string_view path) { return "http://127.0.0.1:" + std::to_string(server().port()) + std::string(path); }

void BM_CurlClientGet(benchmark::State& state) {
  vesk::http::CurlClient client;
  vesk::http::Request request;
  request.url = url("/items/1");
  request.headers.add("Authorization", "Bearer t");
  for (auto _ : state) {
    const auto response = client.perform(request);
    if (response.status != 200) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(response.body.data());
  }
}
BENCHMARK(BM_CurlClientGet)->UseRealTime();

void BM_CurlClientPostJson(benchmark::State& state) {
  vesk::http::CurlClient client;
  vesk::http::Request request;
  request.method = "POST";
  request.url = url("/items");
  request.headers.add("Authorization", "Bearer t");
  request.body = vesk::http::JsonBody{vesk::json::Object{{"name", "lamp"}, {"count", 25}}};
  for (auto _ : state) {
    const auto response = client.perform(request);
    if (response.status != 200) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(response.body.data());
  }
}
BENCHMARK(BM_CurlClientPostJson)->UseRealTime();

// The same GET answered by this program's own HTTP server.
void BM_CurlClientGetOwnServer(benchmark::State& state) {
  auto app = std::make_shared<vesk::web::App>();
  app->get("/items/{id}", [](vesk::web::Request&) { return vesk::web::text_response(R"({"ok":true})"); });
  vesk::web::HttpServer own(app, vesk::web::ServerSettings{});
  const int port = own.start("127.0.0.1", 0);
  vesk::http::CurlClient client;
  vesk::http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/items/1";
  for (auto _ : state) {
    const auto response = client.perform(request);
    if (response.status != 200) state.SkipWithError("unexpected status");
    benchmark::DoNotOptimize(response.body.data());
  }
}
BENCHMARK(BM_CurlClientGetOwnServer)->UseRealTime();

// The floor: the same POST on one kept-alive socket, written in one send.
void BM_BareSocketPost(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(server().port()));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  set_nodelay(fd);
  const std::string body = R"({"name":"lamp","count":25})";
  const std::string request = "POST /items HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer t\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  char buffer[4096];
  for (auto _ : state) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("send failed");
      break;
    }
    std::size_t got = 0;
    while (got < kAnswer.size()) {
      const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != kAnswer.size()) {
      state.SkipWithError("short answer");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_BareSocketPost)->UseRealTime();

}  // namespace
