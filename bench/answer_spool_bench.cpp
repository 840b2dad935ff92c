// Answers their readers do not take at once wait on disk, not in memory.
//
// Slow readers: 64 connections each ask for a 32 MiB answer (made for the
// request) and read none of it yet. Counters: the process's RSS above what
// it was before, once every answer has moved to the spool, and the bytes the
// spool and the memory budget hold then; then the readers read everything.
//
// A fast reader: one connection reads a 32 MiB answer as fast as the
// loopback takes it, again and again, once sent from the spool and once with
// no room in the spool (the in-memory path, as before answers were spooled),
// in one run. Counters: MB/s of each and their ratio.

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
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vesk;

constexpr std::size_t kMiB = std::size_t{1} << 20U;
constexpr std::size_t kAnswer = 32 * kMiB;
constexpr int kSlowReaders = 64;

using fakes::send_all;

// Reads one answer of `body` bytes after its head; the bytes read.
std::size_t read_answer(int fd, std::size_t body, std::vector<char>& buffer) {
  std::size_t total = 0;
  std::size_t wanted = 0;
  std::string head;
  for (;;) {
    const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) return total;
    total += static_cast<std::size_t>(n);
    if (wanted == 0) {
      head.append(buffer.data(), static_cast<std::size_t>(std::min<ssize_t>(n, 4096)));
      const auto blank = head.find("\r\n\r\n");
      if (blank == std::string::npos) continue;
      wanted = blank + 4 + body;
    }
    if (total >= wanted) return total;
  }
}

// The spool in a fresh directory of its own, bounded to `bytes`.
struct BenchSpool {
  std::filesystem::path directory;
  explicit BenchSpool(std::size_t bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-answer-spool-XXXXXX").string();
    directory = ::mkdtemp(pattern.data());
    bound(bytes);
  }
  void bound(std::size_t bytes) const {
    host::runtime::SpoolSettings settings;
    settings.directory = directory;
    settings.total_bytes = bytes;
    settings.total_from_setting = true;
    host::runtime::spool().configure(settings, false);
  }
  ~BenchSpool() {
    bound(std::size_t{1} << 50U);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
};

struct BigServer {
  std::shared_ptr<web::App> app = std::make_shared<web::App>();
  std::unique_ptr<web::HttpServer> server;
  int port = 0;
  BigServer() {
    app->get("/big", [](web::Request&) { return web::text_response(std::string(kAnswer, 'b')); });
    web::ServerSettings settings;
    settings.write_timeout_seconds = 600;
    server = std::make_unique<web::HttpServer>(app, settings);
    port = server->start("127.0.0.1", 0);
  }
};

bool comes_true(const auto& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void BM_SlowReadersOf32MiBAnswers(benchmark::State& state) {
  const BenchSpool spool(std::size_t{64} << 30U);
  BigServer target;
  const std::string ask = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  // What the process holds idle, the server's first answers made.
  {
    std::vector<char> buffer(1 << 20);
    const int fd = fakes::connect_loopback(target.port);
    send_all(fd, ask);
    read_answer(fd, kAnswer, buffer);
    ::close(fd);
  }
  host::runtime::return_freed_pages();
  const long idle_kib = fakes::status_kib("VmRSS");
  for (auto _ : state) {
    std::vector<int> readers;
    for (int i = 0; i < kSlowReaders; ++i) {
      readers.push_back(fakes::connect_loopback(target.port, 16 * 1024));
      send_all(readers.back(), ask);
      // One at a time, as slow readers come: each answer is made, counted,
      // and moved to disk.
      char first[16];
      (void)::recv(readers.back(), first, sizeof first, 0);
    }
    const bool spooled = comes_true([] {
      return host::runtime::memory_budget().used(host::runtime::HeldFor::answer) < kSlowReaders * 64 * 1024;
    });
    // Let the freed-memory return run as it does in the server.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["all_spooled"] = spooled ? 1 : 0;
    state.counters["rss_above_idle_mb"] = static_cast<double>(fakes::status_kib("VmRSS") - idle_kib) / 1024.0;
    state.counters["spooled_mb"] = static_cast<double>(host::runtime::spool().used()) / static_cast<double>(kMiB);
    state.counters["budget_held_kb"] =
        static_cast<double>(host::runtime::memory_budget().used(host::runtime::HeldFor::answer)) / 1024.0;
    std::vector<char> buffer(1 << 20);
    std::size_t whole = 0;
    for (const int fd : readers) {
      whole += read_answer(fd, kAnswer, buffer) >= kAnswer ? 1 : 0;
      ::close(fd);
    }
    state.counters["read_whole"] = static_cast<double>(whole);
  }
}

// MB/s of `rounds` 32 MiB answers read by one fast reader.
double fast_reads(int port, int rounds) {
  std::vector<char> buffer(4 << 20);
  const std::string ask = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  const int fd = fakes::connect_loopback(port);
  const auto start = std::chrono::steady_clock::now();
  std::size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) {
    send_all(fd, ask);
    bytes += read_answer(fd, kAnswer, buffer);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(bytes) / 1e6 / seconds;
}

void BM_FastReaderOf32MiBAnswersSpooledAndInMemory(benchmark::State& state) {
  const BenchSpool spool(std::size_t{64} << 30U);
  BigServer target;
  constexpr int kRounds = 20;
  (void)fast_reads(target.port, 2);  // warm
  for (auto _ : state) {
    // Taking turns, so that a change of the machine's load meets both.
    double spooled = 0;
    double in_memory = 0;
    for (int turn = 0; turn < 3; ++turn) {
      spool.bound(std::size_t{64} << 30U);
      spooled += fast_reads(target.port, kRounds);
      spool.bound(1);  // no room: the answer waits in memory, as before
      in_memory += fast_reads(target.port, kRounds);
    }
    spool.bound(std::size_t{64} << 30U);
    state.counters["spooled_mb_s"] = spooled / 3;
    state.counters["in_memory_mb_s"] = in_memory / 3;
    state.counters["spooled_vs_in_memory"] = spooled / in_memory;
  }
}

}  // namespace

BENCHMARK(BM_SlowReadersOf32MiBAnswers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FastReaderOf32MiBAnswersSpooledAndInMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
