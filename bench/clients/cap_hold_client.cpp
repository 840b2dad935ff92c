// The two sides of bench/cap_hold.sh: keyless attackers that fill a server's
// connection cap and keep it held in one shape, and "another caller" with a
// valid client key asking one request at a time while they do.
//
//   cap_hold_client PORT SHAPE SLOTS SECONDS KEY TOKEN [CALLER_INTERVAL_MS]
//
// Each of SLOTS attacker connections comes from an address of its own in a
// network (/24) of its own (127.a.b.1), so neither the per-peer cap nor the
// room kept for new networks is what binds; a connection the server closes is
// opened again from the same address. SHAPE is one of
//   slow-readers  GET /openapi.json, then 8 KiB read every 25 s (about 330 B/s)
//   idle-readers  the same, reading nothing, closed and opened again every 30 s
//   mixed         3/4 of the slots readers at 1 KiB/s, then (once they are in)
//                 1/4 keyless MCP POSTs declaring 60 KiB, sending a byte a second
//   churn         `G`, then one head byte a second, opened again at once
//   readers       readers at 1 KiB/s
//   heads         a head at 1 KiB/s that never ends
// Readers ask with a 4 KiB receive buffer (set before connect), so what they
// take is what they read. Every shape but churn waits a second before opening
// again a connection the server ended within its first second (as its
// Retry-After asks), so a refused slot does not spin.
// The attackers fill the cap (every slot tried once, then 2 s), then the caller
// asks for SECONDS: a keyed GET /connectors/github/integration-exists on a new
// connection from 127.0.0.1 every CALLER_INTERVAL_MS (200 unless given; at once
// after a slower one), each given 10 s for its status line. Prints "measuring"
// as that starts, and at the end one line of key=value: the caller's answers
// by status (none: reset, refused or nothing within 10 s; cut: those of them
// closed, reset or refused before the 10 s were up), the median time of
// a 200, and the attackers' spend while the caller asked: connections opened,
// bytes sent and read a second, and how many they held on average.
// The slots are shared between processes of 12 000 connections at most, each
// within its open-files limit. Loopback only; it stops by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr std::size_t kSlotsPerProcess = 12000;
constexpr int kConnectingAtOnce = 256;  // per process: a burst of SYNs past the listen queue only loses them
constexpr Millis kTick{20};
constexpr Millis kRefusedPause{1000};
constexpr Millis kSettle{2000};
constexpr Millis kFillLimit{120000};
constexpr Millis kCallerLimit{10000};

enum class Kind { reader, body, head };

// What one slot does: opens with `first` bytes, then every `period` reads
// (reader) or sends (body, head) `unit` bytes; closes and opens again every
// `reopen` when set.
struct Behaviour {
  Kind kind = Kind::reader;
  Millis period{1000};
  std::size_t unit = 0;
  std::size_t first = 0;  // head and body: bytes of the stream sent as it opens
  Millis reopen{0};
  bool pause_when_refused = true;
  int group = 0;  // groups fill in turn: a later one opens once the earlier are in
};

enum class Phase : int { fill0, fill1, measure, stop };

// Kept in memory shared by the processes.
struct Shared {
  std::atomic<int> phase{0};
  std::atomic<int> filled[2]{};  // processes that tried every slot of the group once
  std::atomic<std::uint64_t> opened{0}, sent{0}, read{0};
  std::atomic<std::uint64_t> held_milli{0};  // the sum of each process's average held, times 1000
};

const std::string kReaderRequest =
    "GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n";
const std::string kBodyHead =
    "POST /sql/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Accept: application/json, text/event-stream\r\nContent-Length: 61440\r\n\r\n";
const std::string kBodyStart = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
const std::string kHeadStart = "GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
constexpr std::size_t kPadLine = 256;  // "X-Pad: xxx…\r\n": a head of many lines, each well within bounds

// The byte at `offset` of what a head (or a body, after its head) sends, without end.
char stream_byte(Kind kind, std::size_t offset) {
  if (kind == Kind::body) {
    return offset < kBodyStart.size() ? kBodyStart[offset] : 'x';
  }
  if (offset < kHeadStart.size()) return kHeadStart[offset];
  const std::size_t in_line = (offset - kHeadStart.size()) % kPadLine;
  static const std::string prefix = "X-Pad: ";
  if (in_line < prefix.size()) return prefix[in_line];
  if (in_line == kPadLine - 2) return '\r';
  if (in_line == kPadLine - 1) return '\n';
  return 'x';
}

std::vector<Behaviour> behaviours_for(std::string_view shape, std::size_t slots) {
  const Behaviour slow_reader{Kind::reader, Millis{25000}, 8192, 0, Millis{0}, true, 0};
  const Behaviour reader{Kind::reader, Millis{1000}, 1024, 0, Millis{0}, true, 0};
  std::vector<Behaviour> out(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    if (shape == "slow-readers") {
      out[i] = slow_reader;
    } else if (shape == "idle-readers") {
      out[i] = Behaviour{Kind::reader, Millis{1000}, 0, 0, Millis{30000}, true, 0};
    } else if (shape == "mixed") {
      out[i] = i < slots * 3 / 4 ? reader : Behaviour{Kind::body, Millis{1000}, 1, 0, Millis{0}, true, 1};
    } else if (shape == "churn") {
      out[i] = Behaviour{Kind::head, Millis{1000}, 1, 1, Millis{0}, false, 0};
    } else if (shape == "readers") {
      out[i] = reader;
    } else if (shape == "heads") {
      out[i] = Behaviour{Kind::head, Millis{1000}, 1024, 1024, Millis{0}, true, 0};
    } else {
      std::fprintf(stderr, "unknown shape %.*s\n", static_cast<int>(shape.size()), shape.data());
      std::exit(2);
    }
  }
  return out;
}

// The i-th slot's address: a /24 of its own within 127/8, clear of 127.0.0.0/24 (the caller's).
sockaddr_in slot_address(std::size_t i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl((127u << 24) | (static_cast<std::uint32_t>(1 + i / 256) << 16) |
                            (static_cast<std::uint32_t>(i % 256) << 8) | 1u);
  return a;
}

sockaddr_in server_address(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

struct Slot {
  std::size_t index = 0;
  int fd = -1;
  enum class State { waiting, connecting, open } state = State::waiting;
  bool tried = false;  // its first open ended, one way or the other
  Clock::time_point at{};  // waiting: when to open; connecting or open: when it began
  Clock::time_point due{};
  std::size_t stream_sent = 0;  // head, body: bytes of the stream so far
  std::size_t owed = 0;         // reader: bytes of this period's read still to take
  std::size_t answer_read = 0, answer_total = 0;  // reader: of the answer under way (total 0: head not yet in)
  std::string head;                               // reader: the answer's head as it comes
};

// One process's share of the attackers.
class Attackers {
 public:
  Attackers(int port, std::vector<Behaviour> behaviours, std::vector<std::size_t> mine, Shared& shared)
      : server_(server_address(port)), behaviours_(std::move(behaviours)), shared_(shared) {
    epoll_ = epoll_create1(0);
    for (std::size_t i : mine) {
      Slot s;
      s.index = i;
      slots_.push_back(std::move(s));
    }
  }

  void run() {
    std::vector<epoll_event> events(1024);
    auto next_tick = Clock::now();
    bool measuring = false, reported[2] = {false, false};
    std::uint64_t base_opened = 0, base_sent = 0, base_read = 0, held_sum = 0, held_samples = 0;
    auto next_sample = Clock::now();
    for (;;) {
      const auto phase = static_cast<Phase>(shared_.phase.load());
      if (phase == Phase::stop) break;
      if (phase == Phase::measure && !measuring) {
        measuring = true;
        base_opened = opened_, base_sent = sent_, base_read = read_;
      }
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), static_cast<int>(kTick.count()));
      const auto now = Clock::now();
      for (int e = 0; e < n; ++e) on_event(slots_[events[e].data.u32], events[e].events, now);
      if (now < next_tick) continue;
      next_tick = now + kTick;
      const int active_group = phase == Phase::fill0 ? 0 : 1;
      for (auto& s : slots_) {
        if (behaviours_[s.index].group <= active_group) step(s, now);
      }
      for (int g = 0; g < 2; ++g) {
        if (!reported[g] && g <= active_group && all_tried(g)) {
          reported[g] = true;
          shared_.filled[g].fetch_add(1);
        }
      }
      if (measuring && now >= next_sample) {
        next_sample = now + Millis{1000};
        held_sum += static_cast<std::uint64_t>(std::count_if(
            slots_.begin(), slots_.end(), [](const Slot& s) { return s.state == Slot::State::open; }));
        ++held_samples;
      }
    }
    shared_.opened += opened_ - base_opened;
    shared_.sent += sent_ - base_sent;
    shared_.read += read_ - base_read;
    shared_.held_milli += held_samples == 0 ? 0 : held_sum * 1000 / held_samples;
    for (auto& s : slots_) {
      if (s.fd >= 0) close(s.fd);
    }
  }

 private:
  bool all_tried(int group) const {
    return std::all_of(slots_.begin(), slots_.end(),
                       [&](const Slot& s) { return behaviours_[s.index].group != group || s.tried; });
  }

  void step(Slot& s, Clock::time_point now) {
    const Behaviour& b = behaviours_[s.index];
    if (s.state == Slot::State::waiting) {
      if (now >= s.at && connecting_ < kConnectingAtOnce) open_slot(s, now);
      return;
    }
    if (s.state != Slot::State::open) return;
    if (b.reopen.count() > 0 && now - s.at >= b.reopen) {
      end(s, now, Millis{0});
      open_slot(s, now);
      return;
    }
    if (now >= s.due) {
      // A process that fell behind starts its periods again rather than catching up in a burst.
      s.due = now - s.due > b.period ? now + b.period : s.due + b.period;
      if (b.kind == Kind::reader) {
        s.owed = b.unit;
      } else {
        send_stream(s, b.unit);
      }
    }
    if (b.kind == Kind::reader && s.owed > 0) take(s, now);
  }

  void open_slot(Slot& s, Clock::time_point now) {
    const Behaviour& b = behaviours_[s.index];
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
      s.at = now + kRefusedPause;
      return;
    }
    const int one = 1;
    setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (b.kind == Kind::reader) {
      const int small = 4096;
      setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    const sockaddr_in from = slot_address(s.index);
    ++opened_;
    if (bind(s.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        (connect(s.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 && errno != EINPROGRESS)) {
      close(s.fd);
      s.fd = -1;
      s.tried = true;
      s.at = now + kRefusedPause;
      return;
    }
    s.state = Slot::State::connecting;
    s.at = now;
    ++connecting_;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u32 = static_cast<std::uint32_t>(&s - slots_.data());
    epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
  }

  void on_event(Slot& s, std::uint32_t events, Clock::time_point now) {
    if (s.state == Slot::State::connecting) {
      --connecting_;
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
        end(s, now, kRefusedPause);
        return;
      }
      on_connected(s, now);
    } else if (s.state == Slot::State::open && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      closed_by_server(s, now);
    }
  }

  void on_connected(Slot& s, Clock::time_point now) {
    const Behaviour& b = behaviours_[s.index];
    s.state = Slot::State::open;
    s.tried = true;
    s.at = now;
    s.due = now + b.period;
    s.stream_sent = 0, s.owed = 0, s.answer_read = 0, s.answer_total = 0;
    s.head.clear();
    // From here on only the peer's end is watched: a reader reads at its pace, not as bytes come.
    epoll_event ev{};
    ev.events = EPOLLRDHUP;
    ev.data.u32 = static_cast<std::uint32_t>(&s - slots_.data());
    epoll_ctl(epoll_, EPOLL_CTL_MOD, s.fd, &ev);
    if (b.kind == Kind::reader) {
      send_all(s, kReaderRequest);
    } else if (b.kind == Kind::body) {
      send_all(s, kBodyHead);
    } else {
      send_stream(s, b.first);
    }
  }

  void closed_by_server(Slot& s, Clock::time_point now) {
    const Behaviour& b = behaviours_[s.index];
    const bool refused = now - s.at < Millis{1000};
    end(s, now, refused && b.pause_when_refused ? kRefusedPause : Millis{0});
  }

  void end(Slot& s, Clock::time_point now, Millis pause) {
    if (s.state == Slot::State::connecting) --connecting_;
    if (s.fd >= 0) close(s.fd);  // closing drops it from the epoll set
    s.fd = -1;
    s.state = Slot::State::waiting;
    s.tried = true;
    s.at = now + pause;
  }

  void send_all(Slot& s, const std::string& bytes) {
    const ssize_t n = send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) sent_ += static_cast<std::uint64_t>(n);
  }

  void send_stream(Slot& s, std::size_t count) {
    char piece[4096];
    count = std::min(count, sizeof piece);
    for (std::size_t k = 0; k < count; ++k) piece[k] = stream_byte(behaviours_[s.index].kind, s.stream_sent + k);
    const ssize_t n = send(s.fd, piece, count, MSG_NOSIGNAL);
    if (n > 0) {
      s.stream_sent += static_cast<std::size_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
    }
  }

  // Reads what this period still owes; once an answer is read whole, asks for it again.
  void take(Slot& s, Clock::time_point now) {
    char buffer[8192];
    while (s.owed > 0) {
      const ssize_t n = recv(s.fd, buffer, std::min(s.owed, sizeof buffer), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        closed_by_server(s, now);
        return;
      }
      if (n < 0) return;
      read_ += static_cast<std::uint64_t>(n);
      s.owed -= static_cast<std::size_t>(n);
      s.answer_read += static_cast<std::size_t>(n);
      if (s.answer_total == 0) {
        s.head.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), 8192));
        const auto end_of_head = s.head.find("\r\n\r\n");
        if (end_of_head != std::string::npos) {
          std::string lower = s.head.substr(0, end_of_head);
          std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
          const auto at = lower.find("\r\ncontent-length:");
          const std::size_t length = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
          s.answer_total = end_of_head + 4 + length;
          s.head.clear();
        }
      }
      if (s.answer_total > 0 && s.answer_read >= s.answer_total) {
        s.answer_read = 0, s.answer_total = 0;
        send_all(s, kReaderRequest);
      }
    }
  }

  sockaddr_in server_;
  std::vector<Behaviour> behaviours_;
  Shared& shared_;
  std::vector<Slot> slots_;
  int epoll_ = -1;
  int connecting_ = 0;
  std::uint64_t opened_ = 0, sent_ = 0, read_ = 0;
};

// One keyed request on a new connection: its status, 0 for none within the
// limit, or -1 when the server closed or reset it unanswered before that.
int ask(int port, const std::string& request) {
  const auto deadline = Clock::now() + kCallerLimit;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const sockaddr_in to = server_address(port);
  auto wait_for = [&](short what) {
    pollfd p{fd, what, 0};
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    return left > 0 && poll(&p, 1, static_cast<int>(left)) == 1 && (p.revents & (what | POLLHUP | POLLERR)) != 0;
  };
  int status = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || (errno == EINPROGRESS && wait_for(POLLOUT))) {
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error == 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string got;
      char buffer[1024];
      while (got.find("\r\n") == std::string::npos && wait_for(POLLIN)) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          status = -1;
          break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
      }
      if (got.size() >= 12 && got.compare(0, 5, "HTTP/") == 0) status = std::atoi(got.c_str() + 9);
    } else {
      status = -1;
    }
  }
  close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s PORT SHAPE SLOTS SECONDS KEY TOKEN [CALLER_INTERVAL_MS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string shape = argv[2];
  const std::size_t slots = std::strtoul(argv[3], nullptr, 10);
  const Millis measure{std::atol(argv[4]) * 1000};
  const std::string key = argv[5], token = argv[6];
  const Millis interval{argc > 7 ? std::atol(argv[7]) : 200};
  const auto behaviours = behaviours_for(shape, slots);
  std::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const std::size_t processes = std::max<std::size_t>(1, (slots + kSlotsPerProcess - 1) / kSlotsPerProcess);
  if (files.rlim_cur < slots / processes + 64) {
    std::fprintf(stderr, "the open-files limit %lu is too low for %zu connections a process\n",
                 static_cast<unsigned long>(files.rlim_cur), slots / processes);
    return 1;
  }

  auto* shared = new (mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) Shared;
  std::vector<pid_t> children;
  for (std::size_t part = 0; part < processes; ++part) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // killed with the process that measures, never left behind
      std::vector<std::size_t> mine;
      for (std::size_t i = part; i < slots; i += processes) mine.push_back(i);
      Attackers(port, behaviours, std::move(mine), *shared).run();
      std::_Exit(0);
    }
    children.push_back(pid);
  }

  // Fill each group in turn, then let the last connections settle.
  const auto fill_start = Clock::now();
  const bool two_groups = std::any_of(behaviours.begin(), behaviours.end(), [](const Behaviour& b) { return b.group == 1; });
  for (int group = 0; group < 2; ++group) {
    if (group == 1) shared->phase = static_cast<int>(Phase::fill1);
    if (group == 1 && !two_groups) break;
    while (shared->filled[group].load() < static_cast<int>(processes) && Clock::now() - fill_start < kFillLimit) {
      std::this_thread::sleep_for(Millis{50});
    }
    std::this_thread::sleep_for(kSettle);
  }
  const double fill_seconds = std::chrono::duration<double>(Clock::now() - fill_start).count();

  const std::string request = "GET /connectors/github/integration-exists HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + key +
                              "\r\nAuthorization: Bearer " + token + "\r\nConnection: close\r\n\r\n";
  shared->phase = static_cast<int>(Phase::measure);
  std::printf("measuring\n");
  std::fflush(stdout);
  const auto start = Clock::now();
  std::size_t ok = 0, busy = 0, other = 0, none = 0, cut = 0;
  std::vector<double> ok_ms;
  while (Clock::now() - start < measure) {
    const auto asked = Clock::now();
    const int status = ask(port, request);
    const auto took = Clock::now() - asked;
    if (status == 200) {
      ++ok;
      ok_ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    } else if (status == 503) {
      ++busy;
    } else if (status <= 0) {
      ++none;
      cut += status < 0 ? 1 : 0;
    } else {
      ++other;
    }
    if (took < interval) std::this_thread::sleep_for(interval - took);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  shared->phase = static_cast<int>(Phase::stop);
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);

  std::sort(ok_ms.begin(), ok_ms.end());
  const double median = ok_ms.empty() ? 0 : ok_ms[ok_ms.size() / 2];
  std::printf(
      "asked=%zu ok=%zu busy=%zu other=%zu none=%zu cut=%zu ok_median_ms=%.1f opened_per_s=%.1f sent_per_s=%.0f read_per_s=%.0f "
      "held=%.0f slots=%zu fill_s=%.1f measured_s=%.1f\n",
      ok + busy + other + none, ok, busy, other, none, cut, median, static_cast<double>(shared->opened.load()) / seconds,
      static_cast<double>(shared->sent.load()) / seconds, static_cast<double>(shared->read.load()) / seconds,
      static_cast<double>(shared->held_milli.load()) / 1000.0, slots, fill_seconds, seconds);
  return 0;
}
