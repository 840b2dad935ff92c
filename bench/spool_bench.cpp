// Request bodies through the spool beside the in-memory path, in one run: a
// server whose bodies go to disk past their first 64 KiB (the default) and
// one that keeps them whole in memory (VESK_HTTP_BODY_MEMORY_KB past the
// body's size).
//
//   BM_FastUploadSpooledAndInMemory  a fast client's 32 MiB uploads, one after
//                                    another on one connection, to each
//                                    server in turn (5 turns of 8 each): the
//                                    median MB/s of each and of their ratio
//   BM_StalledUploads/spooled|in_memory  64 uploads of 32 MiB, each stalled one
//                                    byte short: the process's RSS growth once
//                                    the server has taken what they sent (and
//                                    what the memory budget counts for their
//                                    bodies), and another caller's body served
//                                    beside them
//
// For the stalled uploads compare the counters of the two arguments: the RSS
// growth of each.

#include "fakes/loopback_socket.hpp"
#include "fakes/process_status.hpp"
#include "host/runtime/allocator.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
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
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vesk;

constexpr std::size_t kMiB = std::size_t{1} << 20U;
constexpr std::size_t kBody = 32 * kMiB;

using fakes::send_all;

// The answer's text once its body (the length it names) is in, or what came.
std::string read_answer(int fd, std::string_view until) {
  std::string answer;
  char buffer[4096];
  pollfd p{fd, POLLIN, 0};
  while (answer.find(until) == std::string::npos && ::poll(&p, 1, 60'000) > 0) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

// Waits (at most two minutes) until `value` has stayed within `slack` of
// itself for `still`.
void settle(const auto& value, long slack = 0, std::chrono::milliseconds still = std::chrono::seconds(1)) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  long last = value();
  auto still_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until &&
         std::chrono::steady_clock::now() - still_since < still) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = value();
    if (now > last + slack || now < last - slack) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    }
  }
}

// Waits (at most two minutes) until the server has read every byte sent to
// it: sending returns once the bytes are queued, megabytes before the server
// has them, and while it still reads them what it holds is that of uploads
// under way, not of stalled ones.
void until_taken(int port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (fakes::unread_by_server(port) > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct Server {
  std::shared_ptr<web::App> app = std::make_shared<web::App>();
  std::unique_ptr<web::HttpServer> server;
  int port = 0;

  explicit Server(bool spooled) {
    app->post("/length", [](web::Request& r) { return web::text_response(std::to_string(r.body.size())); });
    web::ServerSettings settings;
    settings.max_body_bytes = 2 * kBody;
    settings.max_public_body_bytes = settings.max_body_bytes;
    settings.body_timeout_seconds = 600;
    if (!spooled) settings.body_memory_bytes = 2 * kBody;
    server = std::make_unique<web::HttpServer>(app, settings);
    port = server->start("127.0.0.1", 0);
  }
  ~Server() { server->stop(); }
};

std::string head_for(std::size_t bytes) {
  return "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
}

// MB/s of `rounds` 32 MiB uploads sent one after another on one connection;
// `whole` counts those answered with their full length.
double fast_uploads(int port, const std::string& request, const std::string& expected, int rounds, int& whole) {
  const int fd = fakes::connect_loopback(port);
  const auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    if (!send_all(fd, request)) break;
    bytes += kBody;
    if (read_answer(fd, expected).find(expected) != std::string::npos) ++whole;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(bytes) / 1e6 / seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_FastUploadSpooledAndInMemory(benchmark::State& state) {
  constexpr int kTurns = 5;
  constexpr int kRounds = 8;
  Server spooled(true);
  Server in_memory(false);
  const std::string request = head_for(kBody) + std::string(kBody, 'u');
  const std::string expected = "\r\n\r\n" + std::to_string(kBody);
  int whole = 0;
  int warm = 0;
  (void)fast_uploads(spooled.port, request, expected, 1, warm);
  (void)fast_uploads(in_memory.port, request, expected, 1, warm);
  for (auto _ : state) {
    // Taking turns, so that a change of the machine's load meets both.
    std::vector<double> spooled_rates;
    std::vector<double> in_memory_rates;
    std::vector<double> ratios;
    for (int turn = 0; turn < kTurns; ++turn) {
      spooled_rates.push_back(fast_uploads(spooled.port, request, expected, kRounds, whole));
      in_memory_rates.push_back(fast_uploads(in_memory.port, request, expected, kRounds, whole));
      ratios.push_back(spooled_rates.back() / in_memory_rates.back());
    }
    state.counters["spooled_mb_s"] = median(spooled_rates);
    state.counters["in_memory_mb_s"] = median(in_memory_rates);
    state.counters["spooled_vs_in_memory"] = median(ratios);
    state.counters["served_whole"] = whole;
    state.counters["sent"] = 2 * kTurns * kRounds;
  }
}

void BM_StalledUploads(benchmark::State& state) {
  const bool spooled = state.range(0) == 1;
  state.SetLabel(spooled ? "spooled" : "in_memory");
  constexpr int kUploads = 64;
  Server target(spooled);
  const std::string head = head_for(kBody);
  const std::string body(kBody - 1, 's');
  for (auto _ : state) {
    const long rss_before = fakes::status_kib("VmRSS");
    std::vector<int> peers;
    std::vector<std::thread> senders;
    for (int i = 0; i < kUploads; ++i) {
      const int fd = fakes::connect_loopback(target.port);
      if (fd < 0) continue;
      peers.push_back(fd);
    }
    for (const int fd : peers) {
      senders.emplace_back([fd, &head, &body] {
        if (send_all(fd, head)) (void)send_all(fd, body);
      });
    }
    for (auto& sender : senders) sender.join();
    // Every byte is queued, but the server may still be reading them from
    // its sockets: read the figures once it has taken them all and what it
    // holds (on disk, or in memory, to a MiB) has not moved for a second.
    until_taken(target.port);
    settle([] { return static_cast<long>(host::runtime::spool().used()); });
    // Memory freed is given back by the allocator's decay once it has gone
    // unused for its decay time: still for longer than two of them.
    const auto settings = host::runtime::allocator_settings();
    settle([] { return fakes::status_kib("VmRSS"); }, 1024,
           std::chrono::milliseconds(2 * (settings ? settings->dirty_decay_ms : 0) + 500));
    const std::size_t on_disk = host::runtime::spool().used();
    const long rss_growth_kib = fakes::status_kib("VmRSS") - rss_before;
    const std::size_t counted = host::runtime::memory_budget().used(host::runtime::HeldFor::request_body);

    const int other = fakes::connect_loopback(target.port);
    (void)send_all(other, head_for(kMiB) + std::string(kMiB, 'o'));
    const bool served = read_answer(other, "\r\n\r\n" + std::to_string(kMiB)).starts_with("HTTP/1.1 200");
    ::close(other);
    for (const int fd : peers) ::close(fd);

    state.counters["rss_growth_mb"] = static_cast<double>(rss_growth_kib) / 1024.0;
    state.counters["bodies_counted_kb"] = static_cast<double>(counted) / 1024.0;
    state.counters["spool_mb"] = static_cast<double>(on_disk) / static_cast<double>(kMiB);
    state.counters["other_served"] = served ? 1 : 0;
    state.counters["uploads"] = static_cast<double>(peers.size());
  }
}

}  // namespace

BENCHMARK(BM_FastUploadSpooledAndInMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StalledUploads)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
