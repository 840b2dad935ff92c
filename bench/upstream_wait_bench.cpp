// Requests that spend their time waiting on an outside service: N clients at
// once call a route that waits 200 ms on a loopback upstream. The server under
// test runs in its own process with the program's default executor and
// allocator settings (only the per-address connection cap raised: every client
// shares one address), so its peak RSS and thread count are its own. It is compared with:
//  - nginx passing the same calls to the same upstream (`proxy_pass`, a pool of
//    kept-alive upstream connections, one worker per core, `reuseport`): the
//    best proxy doing the same hop, so the limit a proxying server can reach;
//  - the same route in FastAPI awaiting the upstream through aiohttp (uvicorn,
//    uvloop, one worker per core; bench/peer/wait_peer.py);
//  - the upstream (bench/slow_upstream.hpp, a process of its own) called
//    directly, which no proxy can reach: a hop at least doubles the sockets.
// A side whose program is missing is skipped. At every N the four sides run one
// after another, each after two untimed rounds of its own at that N, and the
// ratios of one run are printed at the end.
//
// A run always ends: a round still waiting for answers kRoundBound after it
// began is cut, named on stderr and marks its side failed (the rounds after
// it at that N are not run), and a run still going kRunBound after it began
// (a server hung, a machine too loaded) stops every server and exits 1,
// naming the round it was in. A run with a round cut exits 1 as well.
//
// Counters per N: wall seconds (and when half and 99 % of the answers had
// come), answers by kind, and for ours the peak RSS
// (MiB) and the most threads seen. Our server holds two descriptors per
// request (caller and upstream), from its open-files limit's parts for
// connections and outbound sockets (host/runtime/open_files_split.hpp); where
// the outbound part cannot cover every call of the largest N (at a limit of
// 20 000: 7 500 sockets), the calls past it wait for the connections that
// finished calls leave, as they would in production.

#include "host/config_service.hpp"
#include "host/runtime/allocator.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/open_files_split.hpp"
#include "host/queue/task_queue.hpp"
#include "http/client.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/app.hpp"
#include "web/http_server.hpp"
#include "web/server_settings.hpp"
#include "web/response.hpp"

#include "slow_upstream.hpp"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr auto kUpstreamWait = std::chrono::milliseconds(200);
constexpr int kLargestCount = 10000;
// Two per request in our server (caller and upstream), and room to spare.
constexpr rlim_t kWantedDescriptors = 2 * kLargestCount + 4096;
const std::string kRequest = "GET /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// A round of 10 000 takes about a second on our server and nginx, the Python
// peer's up to half a minute on a loaded machine; a whole run (16 sides and
// sizes, three rounds each) about a minute, a few on a loaded machine.
constexpr auto kRoundBound = std::chrono::seconds(60);
constexpr auto kRunBound = std::chrono::seconds(600);

struct Outcome {
  double seconds = 0;
  double p50_seconds = 0;  // half of the answers had come by then
  double p99_seconds = 0;
  int ok = 0;
  int refused = 0;
  int failed = 0;
  int unanswered = 0;  // still open when the round was cut at kRoundBound
};

double seconds_of(std::chrono::steady_clock::duration bound) { return std::chrono::duration<double>(bound).count(); }

// What the run is doing, for the message of a run cut at kRunBound.
struct RunStep {
  std::mutex mutex;
  std::string doing = "starting the servers";
  bool any_round_cut = false;
};
RunStep& run_step() {
  static RunStep step;
  return step;
}
void now_doing(std::string what) {
  std::lock_guard lock(run_step().mutex);
  run_step().doing = std::move(what);
}

// Ends a connection with a reset rather than a close: a closed connection stays
// in TIME_WAIT for a minute, and rounds of thousands of them slow down every
// connect of the rounds after, so no round could be warmed at its own size.
// Called once the answer is in (or the call failed), when nothing is lost.
void reset_and_close(int fd) {
  const linger abort_now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof(abort_now));
  ::close(fd);
}

// N requests at once, each on its own connection, driven from one thread.
Outcome drive(int port, int count) {
  struct Call {
    int fd = -1;
    std::size_t sent = 0;
    std::string received;
  };
  std::vector<Call> calls(static_cast<std::size_t>(count));
  const auto started = std::chrono::steady_clock::now();
  const int poller = ::epoll_create1(0);
  Outcome outcome;
  int open = 0;
  std::vector<double> answered_at;
  auto finish = [&](Call& call) {
    answered_at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    int status = 0;
    if (call.received.starts_with("HTTP/1.1 ") && call.received.size() >= 12) {
      status = std::atoi(call.received.substr(9, 3).c_str());
    }
    ++(status == 200 ? outcome.ok : status == 503 ? outcome.refused : outcome.failed);
    ::epoll_ctl(poller, EPOLL_CTL_DEL, call.fd, nullptr);
    reset_and_close(call.fd);
    call.fd = -1;
    --open;
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < count; ++i) {
    Call& call = calls[static_cast<std::size_t>(i)];
    call.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (call.fd < 0) {
      ++outcome.failed;
      continue;
    }
    if (::connect(call.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS) {
      ::close(call.fd);
      call.fd = -1;
      ++outcome.failed;
      continue;
    }
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    event.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(poller, EPOLL_CTL_ADD, call.fd, &event);
    ++open;
  }
  const auto give_up = started + kRoundBound;
  std::vector<epoll_event> events(1024);
  char buffer[4096];
  while (open > 0 && std::chrono::steady_clock::now() < give_up) {
    const int n = ::epoll_wait(poller, events.data(), static_cast<int>(events.size()), 100);
    for (int e = 0; e < n; ++e) {
      Call& call = calls[events[e].data.u32];
      if (call.fd < 0) continue;
      if (call.sent < kRequest.size() && (events[e].events & EPOLLOUT) != 0) {
        const ssize_t w = ::send(call.fd, kRequest.data() + call.sent, kRequest.size() - call.sent, MSG_NOSIGNAL);
        if (w > 0) call.sent += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN) {
          finish(call);
          continue;
        }
        if (call.sent == kRequest.size()) {
          epoll_event event{};
          event.events = EPOLLIN | EPOLLRDHUP;
          event.data.u32 = events[e].data.u32;
          ::epoll_ctl(poller, EPOLL_CTL_MOD, call.fd, &event);
        }
      }
      if ((events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        for (;;) {
          const ssize_t r = ::recv(call.fd, buffer, sizeof(buffer), 0);
          if (r > 0) {
            call.received.append(buffer, static_cast<std::size_t>(r));
            continue;
          }
          if (r == 0 || errno != EAGAIN) finish(call);
          break;
        }
      }
    }
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  outcome.unanswered = open;
  for (Call& call : calls) {
    if (call.fd >= 0) finish(call);
  }
  std::sort(answered_at.begin(), answered_at.end());
  if (!answered_at.empty()) {
    outcome.p50_seconds = answered_at[answered_at.size() / 2];
    outcome.p99_seconds = answered_at[answered_at.size() * 99 / 100];
  }
  ::close(poller);
  return outcome;
}

bool wait_for_port(int port) {
  for (int i = 0; i < 400; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// "VmHWM" (KiB) or "Threads" of a process.
long status_field(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

// As many descriptors as this process may have: the hard limit is raised too
// where that is allowed (root), else the soft one meets it.
void raise_descriptor_limit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlimit wanted{kWantedDescriptors, std::max<rlim_t>(kWantedDescriptors, limit.rlim_max)};
  if (limit.rlim_max < kWantedDescriptors && setrlimit(RLIMIT_NOFILE, &wanted) == 0) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The server under test, in a child process forked before any thread of ours
// exists in it: the program's own executor and HTTP client with their default
// settings, one route calling the upstream.
void serve_ours(int port, const std::string& upstream_url);

pid_t start_ours(int port, const std::string& upstream_url) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child never returns into the benchmark's own code.
  try {
    serve_ours(port, upstream_url);
  } catch (...) {
  }
  ::_exit(1);
}

void serve_ours(int port, const std::string& upstream_url) {
  raise_descriptor_limit();
  // The allocator as `serve` runs it (a fork leaves its purging threads
  // behind): a burst's figures are the shipped server's.
  vesk::host::runtime::restart_allocator_threads();
  const vesk::host::ConfigService config({}, false);
  const auto client = vesk::http::make_http_client(config);
  auto executor = vesk::host::queue::make_executor(config);
  auto app = std::make_shared<vesk::web::App>();
  app->get("/call", [client, upstream_url](vesk::web::Request&) {
    vesk::http::Request call;
    call.url = upstream_url;
    const auto answer = client->perform(call);
    return vesk::web::text_response(answer.body, answer.status);
  });
  auto settings = vesk::web::ServerSettings::from_config(config);
  settings.max_connections_per_peer = 100000;
  vesk::web::HttpServer server(app, settings, executor);
  (void)server.start("127.0.0.1", port);
  for (;;) ::pause();  // ended by a signal
}

// The outside service, in a process of its own so that no server under test
// shares its threads: the driver calls it directly as the floor both servers
// stand on.
pid_t start_upstream(int port) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  raise_descriptor_limit();
  vesk::bench::SlowUpstream::serve(port, kUpstreamWait, std::max(1u, std::thread::hardware_concurrency() / 2));
}

// Runs `args` with `extra_env` added to this process's environment, and waits
// for it to listen on `port`; std::nullopt when it did not.
std::optional<pid_t> spawn_listening(std::vector<std::string> args, std::vector<std::string> extra_env, int port) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) extra_env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : extra_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return std::nullopt;
  if (!wait_for_port(port)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return pid;
}

std::optional<pid_t> start_peer(int port, const std::string& upstream_url) {
  const std::string dir = VESK_BENCH_PEER_DIR;
  if (std::system("/usr/bin/python3 -c 'import fastapi, uvicorn, uvloop, aiohttp' 2>/dev/null") != 0) return std::nullopt;
  const std::string workers = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
  return spawn_listening({"/usr/bin/python3", "-m", "uvicorn", "wait_peer:app", "--app-dir", dir, "--host",
                          "127.0.0.1", "--port", std::to_string(port), "--workers", workers, "--loop", "uvloop",
                          "--backlog", "16384", "--log-level", "warning", "--no-access-log"},
                         {"VESK_BENCH_UPSTREAM_URL=" + upstream_url}, port);
}

std::optional<std::string> nginx_program() {
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/local/nginx/sbin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// nginx passing /call to the upstream's /slow, as our server's route does: one
// worker per core on a shared port, kept-alive upstream connections (up to 1 024
// idle per worker, reused for any number of calls), no access log. Its files
// live in `dir`.
std::optional<pid_t> start_nginx_proxy(int port, int upstream_port, const std::filesystem::path& dir) {
  const auto nginx = nginx_program();
  if (!nginx) return std::nullopt;
  // nginx's workers may not raise their limit once they run as an unprivileged user.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const std::string files = std::to_string(std::min<rlim_t>(kWantedDescriptors, limit.rlim_max));
  // Its temporary files go below `dir`, which nginx hands to its workers' user.
  std::filesystem::create_directories(dir / "temp");
  std::ofstream(dir / "nginx.conf")
      << "worker_processes " << std::max(1u, std::thread::hardware_concurrency()) << ";\n"
      << "worker_rlimit_nofile " << files << ";\n"
      << "daemon off;\n"
      << "pid " << (dir / "nginx.pid").string() << ";\n"
      << "error_log " << (dir / "error.log").string() << " warn;\n"
      << "events { worker_connections " << files << "; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  client_body_temp_path " << (dir / "temp" / "body").string() << ";\n"
      << "  proxy_temp_path " << (dir / "temp" / "proxy").string() << ";\n"
      << "  upstream slow {\n"
      << "    server 127.0.0.1:" << upstream_port << ";\n"
      << "    keepalive 1024;\n"
      << "    keepalive_requests 1000000;\n"
      << "  }\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << " reuseport backlog=16384;\n"
      << "    location = /call {\n"
      << "      proxy_pass http://slow/slow;\n"
      << "      proxy_http_version 1.1;\n"
      << "      proxy_set_header Connection \"\";\n"
      << "    }\n"
      << "  }\n"
      << "}\n";
  return spawn_listening({*nginx, "-p", dir.string(), "-c", (dir / "nginx.conf").string()}, {}, port);
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Every process still left below this one (it is their subreaper: the
// workers of a server whose master was killed come back to it), killed and
// reaped.
void end_leftover_children() {
  const pid_t self = ::getpid();
  for (int pass = 0; pass < 20; ++pass) {
    bool found = false;
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
      const std::string name = entry->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry->path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // "pid (name) state ppid ...": the name may hold spaces and parentheses.
      const std::size_t closing = line.rfind(')');
      if (closing == std::string::npos) continue;
      char state = 0;
      long parent = 0;
      if (std::sscanf(line.c_str() + closing + 1, " %c %ld", &state, &parent) != 2 || parent != self) continue;
      const pid_t child = std::atoi(name.c_str());
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      found = true;
    }
    if (!found) return;
  }
}

struct Setup {
  int upstream_port = 0;
  pid_t upstream = 0;
  pid_t ours = 0;
  int ours_port = 0;
  std::optional<pid_t> peer;
  int peer_port = 0;
  std::optional<pid_t> nginx;
  int nginx_port = 0;
  std::filesystem::path nginx_dir;
  bool listening = false;  // the upstream and our server both took connections
};

// False, with the run marked skipped, when a server under test did not start.
bool servers_up(benchmark::State& state, bool up, const char* what) {
  if (up) return true;
  state.SkipWithError(what);
  for (auto _ : state) {
  }
  return false;
}

enum class Side { upstream, ours, nginx_proxy, peer };

// The seconds of every round answered in full, printed side by side at the end.
std::map<int, std::map<Side, double>>& seconds_by_count() {
  static std::map<int, std::map<Side, double>> seconds;
  return seconds;
}

void print_ratios() {
  const auto& all = seconds_by_count();
  if (all.empty()) return;
  std::printf("\nwaiting on a 200 ms upstream, seconds per round (one run, each side warmed at its N):\n");
  std::printf("%8s %10s %10s %10s %10s %13s %10s %14s\n", "N", "ours", "nginx", "peer", "upstream", "ours/nginx",
              "ours/peer", "ours/upstream");
  auto cell = [](const std::map<Side, double>& row, Side side) {
    const auto found = row.find(side);
    return found == row.end() ? std::string("-") : std::to_string(found->second).substr(0, 5);
  };
  auto ratio = [](const std::map<Side, double>& row, Side over) {
    const auto ours = row.find(Side::ours);
    const auto other = row.find(over);
    if (ours == row.end() || other == row.end() || other->second <= 0) return std::string("-");
    char text[32];
    std::snprintf(text, sizeof(text), "%.2fx", ours->second / other->second);
    return std::string(text);
  };
  for (const auto& [count, row] : all) {
    std::printf("%8d %10s %10s %10s %10s %13s %10s %14s\n", count, cell(row, Side::ours).c_str(),
                cell(row, Side::nginx_proxy).c_str(), cell(row, Side::peer).c_str(),
                cell(row, Side::upstream).c_str(), ratio(row, Side::nginx_proxy).c_str(),
                ratio(row, Side::peer).c_str(), ratio(row, Side::upstream).c_str());
  }
  std::fflush(stdout);
}

void stop_servers(const Setup& s) {
  stop(s.ours);
  if (s.peer) stop(*s.peer);
  if (s.nginx) stop(*s.nginx);
  stop(s.upstream);
  end_leftover_children();
  std::error_code ignored;
  std::filesystem::remove_all(s.nginx_dir, ignored);
}

// At once, for a run past its bound: nothing is waited for.
void kill_servers(const Setup& s) {
  for (const pid_t pid : {s.ours, s.peer.value_or(0), s.nginx.value_or(0), s.upstream}) {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  end_leftover_children();
  std::error_code ignored;
  std::filesystem::remove_all(s.nginx_dir, ignored);
}

// The whole run's bound: a thread that, unless the run ended first, stops
// the servers once kRunBound has passed and ends the process with 1.
struct RunBound {
  std::mutex mutex;
  std::condition_variable ended_changed;
  bool ended = false;
  std::thread watch;

  void arm(const Setup& s) {
    const auto due = std::chrono::steady_clock::now() + kRunBound;
    watch = std::thread([this, &s, due] {
      {
        std::unique_lock lock(mutex);
        if (ended_changed.wait_until(lock, due, [this] { return ended; })) return;
      }
      std::string doing;
      {
        std::lock_guard lock(run_step().mutex);
        doing = run_step().doing;
      }
      std::fprintf(stderr,
                   "upstream_wait_bench: the run passed its %g s bound during %s; stopping the servers, "
                   "failing the run\n",
                   seconds_of(kRunBound), doing.c_str());
      kill_servers(s);
      std::cout.flush();
      std::fflush(nullptr);
      std::_Exit(1);
    });
  }

  void disarm() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_changed.notify_all();
    if (watch.joinable()) watch.join();
  }
};

// Started once for every N.
Setup& setup() {
  static Setup made = [] {
    Setup s;
    raise_descriptor_limit();
    // The servers' own children (nginx's and uvicorn's workers) come back to
    // this process if their master goes first, to be ended with the rest.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    s.upstream_port = free_port();
    s.ours_port = free_port();
    const std::string upstream_url = "http://127.0.0.1:" + std::to_string(s.upstream_port) + "/slow";
    // Forked while this process has no thread yet.
    s.upstream = start_upstream(s.upstream_port);
    s.ours = start_ours(s.ours_port, upstream_url);
    s.listening = wait_for_port(s.upstream_port) && wait_for_port(s.ours_port);
    s.peer_port = free_port();
    s.peer = start_peer(s.peer_port, upstream_url);
    s.nginx_port = free_port();
    s.nginx_dir = std::filesystem::temp_directory_path() / ("vesk-wait-nginx." + std::to_string(::getpid()));
    s.nginx = start_nginx_proxy(s.nginx_port, s.upstream_port, s.nginx_dir);
    return s;
  }();
  static RunBound bound;
  // Registered once `made` is complete, so that it runs before `made` is destroyed.
  [[maybe_unused]] static const bool stopped_at_exit = [] {
    bound.arm(made);
    std::atexit([] {
      bound.disarm();
      print_ratios();
      stop_servers(made);
      bool cut = false;
      {
        std::lock_guard lock(run_step().mutex);
        cut = run_step().any_round_cut;
      }
      if (cut) {
        std::fprintf(stderr, "upstream_wait_bench: a round was cut at its %g s bound; failing the run\n",
                     seconds_of(kRoundBound));
        std::cout.flush();
        std::fflush(nullptr);
        std::_Exit(1);
      }
    });
    return true;
  }();
  return made;
}

const char* side_name(Side side) {
  switch (side) {
    case Side::upstream:
      return "the upstream alone";
    case Side::ours:
      return "our server";
    case Side::nginx_proxy:
      return "the nginx proxy";
    case Side::peer:
      return "the Python peer";
  }
  return "?";
}

// One round of `count` calls to `port`; one cut at kRoundBound is named on stderr.
Outcome round_of(int port, int count, Side side, const char* which) {
  now_doing(std::string("the ") + which + " round of " + std::to_string(count) + " on " + side_name(side));
  const Outcome outcome = drive(port, count);
  if (outcome.unanswered > 0) {
    std::fprintf(stderr,
                 "upstream_wait_bench: the %s round of %d on %s was cut at its %g s bound: %d answered 200, "
                 "%d refused (503), %d failed, %d not answered\n",
                 which, count, side_name(side), seconds_of(kRoundBound), outcome.ok,
                 outcome.refused, outcome.failed - outcome.unanswered, outcome.unanswered);
    std::lock_guard lock(run_step().mutex);
    run_step().any_round_cut = true;
  }
  return outcome;
}

// Two untimed rounds of N calls before N is measured, on every side. A
// process's first rounds at a size map the stacks, buffers and heap that many
// calls at once need, and open its outbound connections, once in its life;
// without them each side's figure would measure that growth, differently for
// each, rather than the calls. One is not enough: a first round, slowed by
// that growth, has fewer calls under way at once than a warm one, so the
// round after it still grows (our server made 500 to 750 more fibers in a
// timed round of 2 000 after one untimed round).
constexpr int kWarmRounds = 2;
// False, with the side marked failed and not measured, when a round was cut.
bool warm_up(benchmark::State& state, int port, int count, Side side) {
  for (int round = 0; round < kWarmRounds; ++round) {
    if (round_of(port, count, side, "untimed").unanswered > 0) {
      state.SkipWithError("an untimed round was cut at its bound");
      for (auto _ : state) {
      }
      return false;
    }
  }
  return true;
}

void report(benchmark::State& state, const Outcome& outcome, int count, Side side) {
  state.counters["seconds"] = outcome.seconds;
  state.counters["p50_seconds"] = outcome.p50_seconds;
  state.counters["p99_seconds"] = outcome.p99_seconds;
  state.counters["ok"] = outcome.ok;
  state.counters["refused_503"] = outcome.refused;
  state.counters["failed"] = outcome.failed;
  if (outcome.ok != count) {
    // The counters of a failed run are not printed: say what came back.
    std::fprintf(stderr, "N=%d: %d answered 200, %d refused (503), %d failed, in %.2f s\n", count, outcome.ok,
                 outcome.refused, outcome.failed, outcome.seconds);
    state.SkipWithError("not every request was answered 200");
    return;
  }
  seconds_by_count()[count][side] = outcome.seconds;
}

void BM_OursWaitingOnAnUpstream(benchmark::State& state) {
  Setup& s = setup();
  if (!servers_up(state, s.listening, "the upstream or our server did not start")) return;
  const int count = static_cast<int>(state.range(0));
  Outcome outcome;
  long most_threads = 0;
  if (!warm_up(state, s.ours_port, count, Side::ours)) return;
  for (auto _ : state) {
    std::atomic<bool> running{true};
    std::thread sampler([&] {
      while (running) {
        most_threads = std::max(most_threads, status_field(s.ours, "Threads"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    outcome = round_of(s.ours_port, count, Side::ours, "timed");
    running = false;
    sampler.join();
  }
  report(state, outcome, count, Side::ours);
  state.counters["peak_rss_mib"] = static_cast<double>(status_field(s.ours, "VmHWM")) / 1024.0;
  state.counters["most_threads"] = static_cast<double>(most_threads);
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

// A side other than ours: warmed, then one timed round.
void measure_other(benchmark::State& state, int port, Side side) {
  const int count = static_cast<int>(state.range(0));
  Outcome outcome;
  if (!warm_up(state, port, count, side)) return;
  for (auto _ : state) outcome = round_of(port, count, side, "timed");
  report(state, outcome, count, side);
}

void BM_NginxProxyWaitingOnAnUpstream(benchmark::State& state) {
  Setup& s = setup();
  if (!servers_up(state, s.listening, "the upstream or our server did not start") ||
      !servers_up(state, s.nginx.has_value(), "nginx is not installed or did not start")) {
    return;
  }
  measure_other(state, s.nginx_port, Side::nginx_proxy);
}

void BM_PeerWaitingOnAnUpstream(benchmark::State& state) {
  Setup& s = setup();
  if (!servers_up(state, s.listening, "the upstream or our server did not start") ||
      !servers_up(state, s.peer.has_value(), "the Python peer (fastapi, uvicorn, uvloop, aiohttp) is not installed")) {
    return;
  }
  measure_other(state, s.peer_port, Side::peer);
}

// The floor no proxy reaches: the upstream called directly.
void BM_UpstreamAlone(benchmark::State& state) {
  Setup& s = setup();
  if (!servers_up(state, s.listening, "the upstream or our server did not start")) return;
  measure_other(state, s.upstream_port, Side::upstream);
}

// The largest N is kLargestCount where the connection cap the hard limit
// gives our server admits that many from the driver's one address (the cap's
// last tenth is kept for new peers), else what it admits.
std::vector<long> sizes() {
  raise_descriptor_limit();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const std::size_t cap = vesk::host::runtime::split_open_files(static_cast<std::size_t>(limit.rlim_max)).connections;
  const long most = static_cast<long>(std::min<std::size_t>(kLargestCount, cap - cap / 10));
  return {256L, 1000L, 2000L, most};
}

// The sides of one N run together, so that all four are measured in the same
// minutes of a machine whose load drifts.
[[maybe_unused]] const bool registered = [] {
  for (const long n : sizes()) {
    for (const auto& [name, run] : {std::pair{"BM_UpstreamAlone", &BM_UpstreamAlone},
                                    std::pair{"BM_OursWaitingOnAnUpstream", &BM_OursWaitingOnAnUpstream},
                                    std::pair{"BM_NginxProxyWaitingOnAnUpstream", &BM_NginxProxyWaitingOnAnUpstream},
                                    std::pair{"BM_PeerWaitingOnAnUpstream", &BM_PeerWaitingOnAnUpstream}}) {
      benchmark::RegisterBenchmark(name, run)
          ->Arg(n)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
