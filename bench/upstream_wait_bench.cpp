// Requests that spend their time waiting on an outside service: 2 000 clients
// at once call a route that waits 200 ms on a loopback upstream. Connections,
// requests waiting for a route thread and requests running are separate
// things, so all 2 000 are answered (none refused below the queue bound) in
// about (2 000 / route threads) x 200 ms. Reported counters: wall seconds, the
// expected seconds for this executor size, and answers by kind.

#include "host/config_service.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/response.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kClients = 2000;
constexpr auto kUpstreamWait = std::chrono::milliseconds(200);

// One request on a fresh connection; the answer's status, 0 on failure.
int status_of_request(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    timeval timeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string received;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    if (received.starts_with("HTTP/1.1 ") && received.size() >= 12) status = std::stoi(received.substr(9, 3));
  }
  ::close(fd);
  return status;
}

void BM_TwoThousandRequestsWaitingOnAnUpstream(benchmark::State& state) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // The outside service: answers every call after 200 ms, all at once.
  auto upstream_app = std::make_shared<vesk::web::App>();
  upstream_app->get("/slow", [](vesk::web::Request&) {
    std::this_thread::sleep_for(kUpstreamWait);
    return vesk::web::text_response(R"({"ok":true})");
  });
  vesk::web::ServerSettings upstream_settings;
  upstream_settings.threads = kClients + 64;
  upstream_settings.max_connections_per_peer = 100000;
  vesk::web::HttpServer upstream(upstream_app, upstream_settings);
  const int upstream_port = upstream.start("127.0.0.1", 0);

  // The server under test, with the default executor size and queue bound.
  const auto client = vesk::http::make_http_client(vesk::host::ConfigService({}, false));
  auto app = std::make_shared<vesk::web::App>();
  const std::string upstream_url = "http://127.0.0.1:" + std::to_string(upstream_port) + "/slow";
  app->get("/call", [client, upstream_url](vesk::web::Request&) {
    vesk::http::Request call;
    call.url = upstream_url;
    const auto answer = client->perform(call);
    return vesk::web::text_response(answer.body, answer.status);
  });
  vesk::web::ServerSettings settings;
  settings.threads = 256;
  settings.max_connections_per_peer = 100000;
  vesk::web::HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  const std::string request = "GET /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

  std::atomic<int> ok{0};
  std::atomic<int> refused{0};
  std::atomic<int> failed{0};
  double seconds = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        const int status = status_of_request(port, request);
        (status == 200 ? ok : status == 503 ? refused : failed).fetch_add(1);
      });
    }
    for (auto& t : clients) t.join();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  const double rounds = (kClients + settings.threads - 1) / static_cast<double>(settings.threads);
  state.counters["seconds"] = seconds;
  state.counters["expected_seconds"] = rounds * std::chrono::duration<double>(kUpstreamWait).count();
  state.counters["route_threads"] = static_cast<double>(settings.threads);
  state.counters["ok"] = ok.load();
  state.counters["refused_503"] = refused.load();
  state.counters["failed"] = failed.load();
  if (ok.load() != kClients * static_cast<int>(state.iterations())) state.SkipWithError("not every request was answered 200");
}
BENCHMARK(BM_TwoThousandRequestsWaitingOnAnUpstream)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
