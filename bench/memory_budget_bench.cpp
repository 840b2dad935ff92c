// Half-sent bodies against the memory budget: 100 connections each declare a
// body of 32 MiB - 1, send all of it but its last byte and stall, on a server
// whose budget is 256 MiB. Without the budget they held 3.3 GB until the body
// timeout. Counters: the process's RSS growth while they stall against the
// budget (the bodies counted, plus what the allocator keeps of their growth:
// about a quarter more), the bytes counted at the peak, how many were refused
// with 503, and whether an unrelated caller is still answered meanwhile.
//
// Then two shapes of one key holding memory beside another key's light GETs
// (stalled bodies; SQL answers left unread), each reporting the process's
// peak RSS growth as a multiple of its budget.

#include "fakes/loopback_socket.hpp"
#include "fakes/process_status.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/verified_owner.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_stopped.hpp"
#include "sql/services/query.hpp"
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
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vesk;

constexpr std::size_t kMiB = std::size_t{1} << 20U;
constexpr std::size_t kBudget = 256 * kMiB;
constexpr int kPeers = 100;
constexpr std::size_t kDeclared = 32 * kMiB - 1;

using fakes::send_all;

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
      const int fd = fakes::connect_loopback(port);
      if (fd < 0) continue;
      peers.push_back(fd);
      send_all(fd, head);
      send_all(fd, body);
      peak_counted = std::max(peak_counted, host::runtime::memory_budget().used());
    }
    int refusals = 0;
    for (const int fd : peers) refusals += refused(fd) ? 1 : 0;
    const long rss_growth_kib = fakes::status_kib("VmRSS") - rss_before;

    const int ping = fakes::connect_loopback(port);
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


// The two shapes of one key holding memory while another key waits, each on
// a server whose budget is set for it: the process's peak RSS growth over its
// size before, as a multiple of the budget (the counted bytes are the budget
// at most, plus one answer made by admitted work and the small reserve, and
// the allocator keeps some of their growth: about twice the budget at the
// worst is what may be), and how soon the other key is served.

// The other key's light GET, again and again until one is answered 200 (or
// `within` passes): the seconds that took, or -1 when none was.
double seconds_until_served(int port, std::string_view key, std::chrono::seconds within) {
  const auto start = std::chrono::steady_clock::now();
  const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + std::string(key) +
                              "\r\nConnection: close\r\n\r\n";
  while (std::chrono::steady_clock::now() - start < within) {
    const int fd = fakes::connect_loopback(port);
    if (fd >= 0) {
      send_all(fd, request);
      char head[16] = {};
      pollfd p{fd, POLLIN, 0};
      const bool answered = ::poll(&p, 1, 5'000) > 0 && ::recv(fd, head, sizeof head - 1, 0) >= 12 &&
                            std::string_view(head).starts_with("HTTP/1.1 200");
      ::close(fd);
      if (answered) return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// The key a caller names in X-Api-Key, taken as verified: a bare server has
// no key store, and what is measured is whose share the bytes count against.
std::optional<host::runtime::MemoryOwner> named_key(const web::Request& request) {
  const std::string* key = request.headers.find("X-Api-Key");
  if (key == nullptr) return std::nullopt;
  return host::runtime::MemoryBudget::owner_of(*key, "");
}

// A bare server whose routes count against the key the caller names.
struct KeyedServer {
  std::shared_ptr<web::App> app = std::make_shared<web::App>();
  std::unique_ptr<web::HttpServer> server;
  int port = 0;
  web::RouteOptions keyed;

  KeyedServer() {
    keyed.head_check = [](const web::Request& request) { return web::HeadPass{.memory_owner = named_key(request)}; };
    app->get("/ping", [](web::Request&) { return web::text_response("pong"); }, keyed);
  }
  void start() {
    server = std::make_unique<web::HttpServer>(app, web::ServerSettings{});
    port = server->start("127.0.0.1", 0);
  }
};

// Peak RSS from here on, starting over from the current size.
void restart_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void report_peak(benchmark::State& state, long rss_before_kib, std::size_t budget) {
  const double growth_mb = static_cast<double>(fakes::status_kib("VmHWM") - rss_before_kib) / 1024.0;
  state.counters["peak_rss_growth_mb"] = growth_mb;
  state.counters["peak_rss_growth_vs_budget"] = growth_mb / (static_cast<double>(budget) / static_cast<double>(kMiB));
}

// Budget 256 MiB: key A sends 8 bodies of 32 MiB, each stalled one byte
// short; key B's GETs.
void BM_StalledBodiesOfOneKeyBesideAnothersGets(benchmark::State& state) {
  constexpr std::size_t kShapeBudget = 256 * kMiB;
  constexpr int kBodies = 8;
  constexpr std::size_t kBody = 32 * kMiB;
  host::runtime::memory_budget().set_limits(kShapeBudget, kShapeBudget / 2, kShapeBudget / 2);
  KeyedServer target;
  target.app->post("/length", [](web::Request& r) { return web::text_response(std::to_string(r.body.size())); },
                   target.keyed);
  target.start();
  const std::string head =
      "POST /length HTTP/1.1\r\nHost: x\r\nX-Api-Key: A\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string body(kBody - 1, 'a');

  for (auto _ : state) {
    const long rss_before = fakes::status_kib("VmRSS");
    restart_peak();
    std::vector<int> peers;
    for (int i = 0; i < kBodies; ++i) {
      const int fd = fakes::connect_loopback(target.port);
      if (fd < 0) continue;
      peers.push_back(fd);
      // A body the server stops reading without refusing it is left stalled where it is.
      const timeval patience{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      send_all(fd, head);
      send_all(fd, body);
    }
    const std::size_t counted = host::runtime::memory_budget().used();
    state.counters["b_served_after_s"] = seconds_until_served(target.port, "B", std::chrono::seconds(60));
    state.counters["counted_before_b_mb"] = static_cast<double>(counted) / static_cast<double>(kMiB);
    report_peak(state, rss_before, kShapeBudget);
    for (const int fd : peers) ::close(fd);
  }
  target.server->stop();
  constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max() / 4;
  host::runtime::memory_budget().set_limits(kUnlimited, kUnlimited, kUnlimited);
}

// The longest stretch the counted bytes stayed past `budget` (0: they never
// passed it) and the most counted, watched every 10 ms until `finished`
// holds with the bytes back within the budget, or `within` passes.
struct OverBudget {
  double longest_seconds = 0;
  std::size_t peak_counted = 0;
  std::size_t peak_heap = 0;
};

template <class Finished>
OverBudget watch_over_budget(std::size_t budget, const Finished& finished, std::chrono::seconds within) {
  OverBudget seen;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> over_since;
  for (;;) {
    const std::size_t used = host::runtime::memory_budget().used();
    const auto now = std::chrono::steady_clock::now();
    seen.peak_counted = std::max(seen.peak_counted, used);
    seen.peak_heap = std::max(seen.peak_heap, fakes::heap_bytes_in_use());
    if (used > budget && !over_since) over_since = now;
    if (over_since) {
      seen.longest_seconds = std::max(seen.longest_seconds, std::chrono::duration<double>(now - *over_since).count());
    }
    if (used <= budget) {
      over_since.reset();
      if (finished()) return seen;
    }
    if (now - start >= within) return seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Budget 64 MiB: key A sends 10 SELECTs with answers of about 10 MB and reads
// none of them; key B's GETs. Needs the PostgreSQL of VESK_TEST_DATABASE_URL.
void BM_UnreadSelectsOfOneKeyBesideAnothersGets(benchmark::State& state) {
  const char* url = std::getenv("VESK_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    state.SkipWithError("VESK_TEST_DATABASE_URL is not set (./dev bench starts the database)");
    return;
  }
  constexpr std::size_t kShapeBudget = 64 * kMiB;
  constexpr int kSelects = 10;
  host::runtime::memory_budget().set_limits(kShapeBudget, kShapeBudget / 2, kShapeBudget / 2);
  sql::SqlSettings settings;
  settings.allow_loopback = true;  // the bench database listens on loopback
  const std::string database(url);
  std::atomic<int> finished{0};  // selects answered or refused
  std::atomic<int> answered{0};
  KeyedServer target;
  target.app->get(
      "/select",
      [&](web::Request& r) {
        // As the SQL route runs it: under the key its check verified.
        const auto owner = named_key(r);
        r.verified_owner = std::make_shared<host::runtime::VerifiedOwner>();
        if (owner) r.verified_owner->verified(*owner);
        const host::runtime::ContextScope scope(host::runtime::current_context()
                                                    .counted_under(owner.value_or(host::runtime::MemoryOwner{}))
                                                    .following(r.verified_owner));
        struct Finished {
          std::atomic<int>& count;
          ~Finished() { count.fetch_add(1); }
        } const finishing{finished};
        try {
          auto rows = web::json_response(sql::services::query_sql(
              database, std::string("SELECT g, repeat('x', 1000) AS pad FROM generate_series(1, 10000) g"), nullptr,
              settings));
          answered.fetch_add(1);
          return rows;
        } catch (const host::runtime::WorkRefused& e) {
          return web::error_response(503, e.what());
        } catch (const std::exception& e) {
          return web::error_response(500, e.what());
        }
      },
      target.keyed);
  target.start();

  for (auto _ : state) {
    const long rss_before = fakes::status_kib("VmRSS");
    restart_peak();
    finished = 0;
    answered = 0;
    const auto heap_before = fakes::heap_bytes_in_use();
    OverBudget over;
    std::thread watcher([&] {
      over = watch_over_budget(kShapeBudget, [&] { return finished.load() == kSelects; }, std::chrono::seconds(60));
    });
    std::vector<int> unread;
    for (int i = 0; i < kSelects; ++i) {
      const int fd = fakes::connect_loopback(target.port);
      if (fd < 0) continue;
      unread.push_back(fd);
      send_all(fd, "GET /select HTTP/1.1\r\nHost: x\r\nX-Api-Key: A\r\n\r\n");
    }
    state.counters["b_served_after_s"] = seconds_until_served(target.port, "B", std::chrono::seconds(60));
    // Every select and the cut of what is left unread are waited for before the peak is read.
    watcher.join();
    state.counters["selects_finished"] = finished.load();
    state.counters["selects_answered_200"] = answered.load();
    state.counters["longest_over_budget_s"] = over.longest_seconds;
    state.counters["peak_counted_mb"] = static_cast<double>(over.peak_counted) / static_cast<double>(kMiB);
    state.counters["peak_heap_growth_mb"] =
        (static_cast<double>(over.peak_heap) - static_cast<double>(heap_before)) / static_cast<double>(kMiB);
    report_peak(state, rss_before, kShapeBudget);
    for (const int fd : unread) ::close(fd);
  }
  target.server->stop();
  constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max() / 4;
  host::runtime::memory_budget().set_limits(kUnlimited, kUnlimited, kUnlimited);
}

}  // namespace

BENCHMARK(BM_StalledHalfSentBodies)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StalledBodiesOfOneKeyBesideAnothersGets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnreadSelectsOfOneKeyBesideAnothersGets)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
