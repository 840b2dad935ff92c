// Half-sent bodies against the memory budget: 100 connections each declare a
// body of 32 MiB - 1, send all of it but its last byte and stall, on a server
// whose budget is 256 MiB. Without the budget they held 3.3 GB until the body
// timeout. Counters: the process's RSS growth while they stall against the
// budget (the bodies counted, plus what the allocator keeps of their growth:
// about a quarter more), the bytes counted at the peak, how many were refused
// with 503, and whether an unrelated caller is still answered meanwhile.

#include "fakes/process_status.hpp"
#include "host/runtime/memory_budget.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/response.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vesk;

constexpr std::size_t kMiB = std::size_t{1} << 20U;
constexpr std::size_t kBudget = 256 * kMiB;
constexpr int kPeers = 100;
constexpr std::size_t kDeclared = 32 * kMiB - 1;

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // a refused peer's connection ends once its body is drained
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether the server has answered 503 on `fd` (looks without waiting long).
bool refused(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 50) <= 0) return false;
  char head[16] = {};
  const auto n = ::recv(fd, head, sizeof head - 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 12 && std::string_view(head, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 503");
}

void BM_StalledHalfSentBodies(benchmark::State& state) {
  host::runtime::memory_budget().set_limits(kBudget, kBudget, kBudget);
  auto app = std::make_shared<web::App>();
  app->post("/length", [](web::Request& r) { return web::text_response(std::to_string(r.body.size())); });
  app->get("/ping", [](web::Request&) { return web::text_response("pong"); });
  web::ServerSettings settings;
  settings.max_public_body_bytes = settings.max_body_bytes;
  web::HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  const std::string head = "POST /length HTTP/1.1\r\nHost: x\r\nX-Api-Key: bench\r\nContent-Length: " +
                           std::to_string(kDeclared) + "\r\n\r\n";
  const std::string body(kDeclared - 1, 'a');

  for (auto _ : state) {
    const long rss_before = fakes::status_kib("VmRSS");
    std::vector<int> peers;
    std::size_t peak_counted = 0;
    for (int i = 0; i < kPeers; ++i) {
      const int fd = connect_to(port);
      if (fd < 0) continue;
      peers.push_back(fd);
      send_all(fd, head);
      send_all(fd, body);
      peak_counted = std::max(peak_counted, host::runtime::memory_budget().used());
    }
    int refusals = 0;
    for (const int fd : peers) refusals += refused(fd) ? 1 : 0;
    const long rss_growth_kib = fakes::status_kib("VmRSS") - rss_before;

    const int ping = connect_to(port);
    send_all(ping, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string answer;
    char buffer[512];
    pollfd p{ping, POLLIN, 0};
    while (::poll(&p, 1, 10'000) > 0) {
      const auto n = ::recv(ping, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ping);
    for (const int fd : peers) ::close(fd);

    state.counters["rss_growth_mb"] = static_cast<double>(rss_growth_kib) / 1024.0;
    state.counters["rss_growth_vs_256mb"] = static_cast<double>(rss_growth_kib) / 1024.0 / 256.0;
    state.counters["peak_counted_mb"] = static_cast<double>(peak_counted) / static_cast<double>(kMiB);
    state.counters["refused_503"] = refusals;
    state.counters["peers"] = static_cast<double>(peers.size());
    state.counters["other_caller_answered"] = answer.starts_with("HTTP/1.1 200") ? 1 : 0;
  }
  constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max() / 4;
  host::runtime::memory_budget().set_limits(kUnlimited, kUnlimited, kUnlimited);
}

}  // namespace

BENCHMARK(BM_StalledHalfSentBodies)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
