// The two sides of bench/cap_hold.sh: keyless attackers that fill a server's
// connection cap (or its memory, or its claims) and keep it held in one shape,
// and "another caller" with a valid client key asking while they do.
//
//   cap_hold_client PORT SHAPE SLOTS SECONDS KEY TOKEN [CALLER_INTERVAL_MS] [decoys=N] [at_once=N]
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
//   idle-bodies   connections that send nothing; the caller POSTs keyed 100 KiB bodies
//   idle-budget   the same; the caller POSTs keyed 100 B, then 100 KiB bodies
//   forged-heads  1/7 of the slots keyless heads sending 60 KiB at once and never
//                 ending, 6/7 heads naming a key nobody issued (X-Api-Key: vk_ and
//                 32 random hex digits, a new one each open) sending 7.5 KiB at
//                 once and never ending; the caller asks keyed GETs with 2 KiB and
//                 4 KiB heads, AT_ONCE (200 unless given) at once, then on 50
//                 kept-alive connections 50 requests each
//   cold-key      forged-heads' attackers; the caller's key is one the server has
//                 not verified yet: its first 2 KiB heads, AT_ONCE at once, one round
//   churn-kept    churn; the caller asks its keyed GET every CALLER_INTERVAL_MS on
//                 one kept-alive connection, opening another only once it is closed
//   decoys        churn, opened once DECOYS (16 640 unless given) more slots, each
//                 from a /24 of its own, have each wasted a slot: they open a
//                 connection every 35 s (spread over those 35 s) that sends `G`
//                 and nothing more, so the server cuts it or closes it to make room
//   non-readers   idle-readers with the kernel's default receive buffer
//   flood         2/3 of the slots connections that send nothing (as idle-bodies),
//                 1/9 heads naming a key nobody issued (as forged-heads), 2/9
//                 churn: new connections as fast as the server ends them
// Readers ask with a 4 KiB receive buffer (set before connect), so what they
// take is what they read; non-readers set none. Every shape but churn waits a
// second before opening again a connection the server ended within its first
// second (as its Retry-After asks), so a refused slot does not spin.
// The attackers fill the cap (every slot of a group tried once, then 2 s; a
// later group opens once the earlier is in; a decoy counts as tried once its
// first connection has ended), then the caller asks, for SECONDS a plan: by
// default a keyed GET /connectors/github/integration-exists on a new
// connection from 127.0.0.1 every CALLER_INTERVAL_MS (200 unless given; at
// once after a slower one), each given 10 s for its status line; a plan of
// rounds (so many at once, or so many connections × requests) repeats its
// round, a second apart, while its time lasts, and completes its first.
// Prints "measuring" as that starts, and at the end a line of key=value for
// each plan of the caller: its answers by status (none: reset, refused or
// nothing within 10 s; cut: those of them closed, reset or refused before the
// 10 s were up; stale: requests sent on a kept-alive connection the server had
// closed already), the median time of a 200, and its label; then one line of
// the attackers' spend while the caller asked: connections opened, bytes sent
// and read a second, and how many they held on average.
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
#include <random>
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
constexpr Millis kRoundPause{1000};
constexpr Millis kFirstRoundLimit{60000};  // past the caller's time, a first round still under way is given up
constexpr Millis kDecoyEvery{35000};
constexpr std::size_t kDefaultDecoys = 16640;
constexpr std::size_t kDefaultAtOnce = 200;

enum class Kind { reader, body, head };

// What one slot does: opens with `first` bytes, then every `period` reads
// (reader) or sends (body, head) `unit` bytes; closes and opens again every
// `reopen` when set; opens no sooner than `every` after its last open.
struct Behaviour {
  Kind kind = Kind::reader;
  Millis period{1000};
  std::size_t unit = 0;
  std::size_t first = 0;  // head and body: bytes of the stream sent as it opens
  Millis reopen{0};
  bool pause_when_refused = true;
  int group = 0;  // groups fill in turn: a later one opens once the earlier are in
  bool small_buffer = true;       // reader: a 4 KiB receive buffer
  std::size_t pad_line = 256;     // head: the length of each padding line
  bool forged_key = false;        // head: names a key nobody issued
  Millis every{0};                // opens spread over it, then no sooner than it after the last
  bool tried_when_ended = false;  // counts as tried once its first connection ended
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
const std::string kForgedHeadStart = "GET /connectors/github/integration-exists HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: vk_";

// The byte at `offset` of what a head (after `start`: lines of `pad_line`
// bytes) or a body (after its head) sends, without end.
char stream_byte(Kind kind, const std::string& start, std::size_t pad_line, std::size_t offset) {
  if (kind == Kind::body) {
    return offset < kBodyStart.size() ? kBodyStart[offset] : 'x';
  }
  if (offset < start.size()) return start[offset];
  const std::size_t in_line = (offset - start.size()) % pad_line;
  static const std::string prefix = "X-Pad: ";
  if (in_line < prefix.size()) return prefix[in_line];
  if (in_line == pad_line - 2) return '\r';
  if (in_line == pad_line - 1) return '\n';
  return 'x';
}

std::vector<Behaviour> behaviours_for(std::string_view shape, std::size_t slots, std::size_t decoys) {
  const Behaviour slow_reader{Kind::reader, Millis{25000}, 8192, 0, Millis{0}, true, 0};
  const Behaviour reader{Kind::reader, Millis{1000}, 1024, 0, Millis{0}, true, 0};
  const Behaviour idle_reader{Kind::reader, Millis{1000}, 0, 0, Millis{30000}, true, 0};
  const Behaviour churn{Kind::head, Millis{1000}, 1, 1, Millis{0}, false, 0};
  // Sends nothing: the server ends it at its head time, and it opens again at once.
  const Behaviour idle{Kind::head, Millis{1000}, 0, 0, Millis{0}, true, 0};
  // Heads that come whole at once, then nothing: never ending, cut at the head time.
  Behaviour keyless_head{Kind::head, Millis{1000}, 0, 60 * 1024, Millis{0}, true, 0};
  keyless_head.pad_line = 1024;  // well within the count of fields a head may have
  Behaviour forged_head{Kind::head, Millis{1000}, 0, 7 * 1024 + 512, Millis{0}, true, 0};
  forged_head.forged_key = true;
  Behaviour non_reader = idle_reader;
  non_reader.small_buffer = false;
  Behaviour decoy{Kind::head, Millis{1000}, 0, 1, Millis{0}, false, 0};
  decoy.every = kDecoyEvery;
  decoy.tried_when_ended = true;
  std::vector<Behaviour> out(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    if (shape == "slow-readers") {
      out[i] = slow_reader;
    } else if (shape == "idle-readers") {
      out[i] = idle_reader;
    } else if (shape == "mixed") {
      out[i] = i < slots * 3 / 4 ? reader : Behaviour{Kind::body, Millis{1000}, 1, 0, Millis{0}, true, 1};
    } else if (shape == "churn" || shape == "churn-kept") {
      out[i] = churn;
    } else if (shape == "decoys") {
      out[i] = churn;
      out[i].group = 1;  // once the decoys fill what the server remembers
    } else if (shape == "readers") {
      out[i] = reader;
    } else if (shape == "heads") {
      out[i] = Behaviour{Kind::head, Millis{1000}, 1024, 1024, Millis{0}, true, 0};
    } else if (shape == "idle-bodies" || shape == "idle-budget") {
      out[i] = idle;
    } else if (shape == "forged-heads" || shape == "cold-key") {
      out[i] = i < slots / 7 ? keyless_head : forged_head;
    } else if (shape == "non-readers") {
      out[i] = non_reader;
    } else if (shape == "flood") {
      out[i] = i % 9 < 6 ? idle : i % 9 < 7 ? forged_head : churn;
    } else {
      std::fprintf(stderr, "unknown shape %.*s\n", static_cast<int>(shape.size()), shape.data());
      std::exit(2);
    }
  }
  if (shape == "decoys") out.insert(out.end(), decoys, decoy);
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
  Clock::time_point opened{};  // when it last opened
  Clock::time_point due{};
  std::size_t stream_sent = 0;  // head, body: bytes of the stream so far
  std::size_t to_send = 0;      // head, body: bytes of the stream still to send
  std::string start;            // head: what its stream starts with, before its padding lines
  std::size_t owed = 0;         // reader: bytes of this period's read still to take
  std::size_t answer_read = 0, answer_total = 0;  // reader: of the answer under way (total 0: head not yet in)
  std::string head;                               // reader: the answer's head as it comes
};

// One process's share of the attackers.
class Attackers {
 public:
  Attackers(int port, std::vector<Behaviour> behaviours, std::vector<std::size_t> mine, Shared& shared)
      : server_(server_address(port)), behaviours_(std::move(behaviours)), shared_(shared), random_(std::random_device{}()) {
    epoll_ = epoll_create1(0);
    const auto now = Clock::now();
    for (std::size_t i : mine) {
      Slot s;
      s.index = i;
      // Spread over their period, so they come at an even rate from the start.
      const Millis every = behaviours_[i].every;
      if (every.count() > 0) s.at = now + Millis{static_cast<long>(random_() % static_cast<std::uint64_t>(every.count()))};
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
        s.to_send += b.unit;
      }
    }
    if (b.kind == Kind::reader && s.owed > 0) take(s, now);
    if (b.kind != Kind::reader && s.to_send > 0) send_stream(s);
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
    if (b.kind == Kind::reader && b.small_buffer) {
      const int small = 4096;
      setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    const sockaddr_in from = slot_address(s.index);
    ++opened_;
    s.opened = now;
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
    if (!b.tried_when_ended) s.tried = true;
    s.at = now;
    s.due = now + b.period;
    s.stream_sent = 0, s.to_send = b.first, s.owed = 0, s.answer_read = 0, s.answer_total = 0;
    s.head.clear();
    if (b.forged_key) {
      char key[40];
      std::snprintf(key, sizeof key, "%016llx%016llx\r\n", static_cast<unsigned long long>(random_()),
                    static_cast<unsigned long long>(random_()));
      s.start = kForgedHeadStart + key;
    }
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
      send_stream(s);
    }
  }

  void closed_by_server(Slot& s, Clock::time_point now) {
    const Behaviour& b = behaviours_[s.index];
    const bool refused = now - s.at < Millis{1000};
    end(s, now, refused && b.pause_when_refused ? kRefusedPause : Millis{0});
  }

  void end(Slot& s, Clock::time_point now, Millis pause) {
    const Behaviour& b = behaviours_[s.index];
    if (s.state == Slot::State::connecting) --connecting_;
    if (s.fd >= 0) close(s.fd);  // closing drops it from the epoll set
    s.fd = -1;
    s.state = Slot::State::waiting;
    s.tried = true;
    s.at = std::max(now + pause, s.opened + b.every);
  }

  void send_all(Slot& s, const std::string& bytes) {
    const ssize_t n = send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) sent_ += static_cast<std::uint64_t>(n);
  }

  // Sends what the stream owes, as far as the socket takes it now.
  void send_stream(Slot& s) {
    const Behaviour& b = behaviours_[s.index];
    const std::string& start = b.forged_key ? s.start : kHeadStart;
    char piece[4096];
    while (s.to_send > 0) {
      const std::size_t count = std::min(s.to_send, sizeof piece);
      for (std::size_t k = 0; k < count; ++k) piece[k] = stream_byte(b.kind, start, b.pad_line, s.stream_sent + k);
      const ssize_t n = send(s.fd, piece, count, MSG_NOSIGNAL);
      if (n <= 0) return;
      s.stream_sent += static_cast<std::size_t>(n);
      s.to_send -= static_cast<std::size_t>(n);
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
  std::mt19937_64 random_;
  int epoll_ = -1;
  int connecting_ = 0;
  std::uint64_t opened_ = 0, sent_ = 0, read_ = 0;
};

// ---- the caller ----

// How the caller asks: `connections` at once, each sending `request` either
// `each` times in a round (rounds repeated while the time lasts) or, with
// `each` 0, one after another until it is up, a request starting no sooner
// than `interval` after the one before; kept alive or each on a new
// connection.
struct Plan {
  std::string label;  // empty for the one plan of the shapes that came first
  std::string request;
  std::size_t connections = 1;
  std::size_t each = 0;
  Millis interval{200};
  bool keep_alive = false;
  // Its first round alone (what a key the server has not verified yet gets),
  // the attackers going on for the plan's time.
  bool one_round = false;
};

struct Tally {
  std::size_t ok = 0, busy = 0, other = 0, none = 0, cut = 0, stale = 0;
  std::vector<double> ok_ms;
  [[nodiscard]] std::size_t asked() const { return ok + busy + other + none; }
};

std::string lower_case(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Runs one plan: its workers each ask on their connection, on one epoll set.
class Caller {
 public:
  Caller(int port, const Plan& plan) : server_(server_address(port)), plan_(plan), workers_(plan.connections) {
    epoll_ = epoll_create1(0);
  }
  ~Caller() {
    for (auto& w : workers_) {
      if (w.fd >= 0) close(w.fd);
    }
    close(epoll_);
  }

  Tally run(Millis measure) {
    const auto start = Clock::now();
    const auto end = start + measure;
    bool first_round = true;
    new_round(start);
    std::vector<epoll_event> events(256);
    for (;;) {
      const auto now = Clock::now();
      const bool may_start = now < end || (first_round && plan_.each > 0 && now < end + kFirstRoundLimit);
      bool busy = false;
      for (auto& w : workers_) {
        if (w.state != Worker::State::idle && now - w.asked >= kCallerLimit) record(w, 0, now);
        if (w.state == Worker::State::idle && may_start && (plan_.each == 0 || w.left > 0) && now >= w.next) begin(w, now);
        busy = busy || w.state != Worker::State::idle || (may_start && (plan_.each == 0 || w.left > 0));
      }
      if (!busy) {
        if (plan_.each == 0 || now + kRoundPause >= end) break;
        first_round = false;
        std::this_thread::sleep_for(kRoundPause);
        // One round only: the attackers go on, and are measured, for the plan's time.
        if (!plan_.one_round) new_round(Clock::now());
        continue;
      }
      const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 10);
      const auto after = Clock::now();
      for (int e = 0; e < n; ++e) on_event(workers_[events[e].data.u32], events[e].events, after);
    }
    return tally_;
  }

 private:
  struct Worker {
    int fd = -1;
    enum class State { idle, connecting, sending, reading } state = State::idle;
    std::size_t left = 0;
    Clock::time_point next{}, asked{};
    std::size_t out = 0;
    std::string in;
    int status = 0;
  };

  void new_round(Clock::time_point now) {
    for (auto& w : workers_) {
      w.left = plan_.each;
      w.next = now;
    }
  }

  std::uint32_t id(const Worker& w) const { return static_cast<std::uint32_t>(&w - workers_.data()); }

  void watch(Worker& w, std::uint32_t what, int op) {
    epoll_event ev{};
    ev.events = what;
    ev.data.u32 = id(w);
    epoll_ctl(epoll_, op, w.fd, &ev);
  }

  void begin(Worker& w, Clock::time_point now) {
    w.asked = now;
    w.out = 0, w.status = 0;
    w.in.clear();
    if (w.fd >= 0) {
      // A client keeping connections alive sends on the one it kept; the
      // server may have closed it meanwhile (then it is lost, as a request).
      pollfd p{w.fd, POLLRDHUP, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ++tally_.stale;
      w.state = Worker::State::sending;
      watch(w, EPOLLOUT | EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
      send_more(w, now);
      return;
    }
    w.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (w.fd < 0) {
      record(w, 0, now);
      return;
    }
    const int one = 1;
    setsockopt(w.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(w.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 && errno != EINPROGRESS) {
      record(w, -1, now);
      return;
    }
    w.state = Worker::State::connecting;
    watch(w, EPOLLOUT, EPOLL_CTL_ADD);
  }

  void on_event(Worker& w, std::uint32_t events, Clock::time_point now) {
    if (w.state == Worker::State::connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        record(w, -1, now);
        return;
      }
      w.state = Worker::State::sending;
      watch(w, EPOLLOUT | EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
      send_more(w, now);
      return;
    }
    // An answer (or the end) that comes before the request is sent whole is read as it comes.
    if (w.state == Worker::State::sending && (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      w.state = Worker::State::reading;
      watch(w, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
    }
    if (w.state == Worker::State::sending) {
      send_more(w, now);
    } else if (w.state == Worker::State::reading) {
      read_more(w, now);
    }
  }

  void send_more(Worker& w, Clock::time_point now) {
    const std::string& request = plan_.request;
    while (w.out < request.size()) {
      const ssize_t n = send(w.fd, request.data() + w.out, request.size() - w.out, MSG_NOSIGNAL);
      if (n > 0) {
        w.out += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // Refused or reset: whatever the server answered first is still read.
      w.state = Worker::State::reading;
      watch(w, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
      read_more(w, now);
      return;
    }
    w.state = Worker::State::reading;
    watch(w, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
  }

  void read_more(Worker& w, Clock::time_point now) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = recv(w.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        w.in.append(buffer, static_cast<std::size_t>(n));
        if (answered(w, now)) return;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // The server ended it: an answer begun counts by its status.
      status_of(w, now);
      const int status = w.status != 0 ? w.status : -1;
      drop(w);
      record(w, status, now);
      return;
    }
  }

  void status_of(Worker& w, Clock::time_point now) {
    if (w.status != 0 || w.in.find("\r\n") == std::string::npos) return;
    w.status = w.in.size() >= 12 && w.in.compare(0, 5, "HTTP/") == 0 ? std::atoi(w.in.c_str() + 9) : -1;
    if (w.status == 200) tally_.ok_ms.push_back(std::chrono::duration<double, std::milli>(now - w.asked).count());
  }

  // Whether the answer under way is done with: its status line, or kept
  // alive its whole answer (its length, or its last chunk).
  bool answered(Worker& w, Clock::time_point now) {
    status_of(w, now);
    if (w.status == 0) return false;
    if (!plan_.keep_alive) {
      drop(w);
      record(w, w.status, now);
      return true;
    }
    const auto end_of_head = w.in.find("\r\n\r\n");
    if (end_of_head == std::string::npos) return false;
    const std::string head = lower_case(std::string_view(w.in).substr(0, end_of_head + 2));
    const std::size_t body_at = end_of_head + 4;
    bool whole = false;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      whole = w.in.size() >= body_at + std::strtoul(head.c_str() + at + 17, nullptr, 10);
    } else if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      whole = w.in.size() >= body_at + 5 && w.in.compare(w.in.size() - 5, 5, "0\r\n\r\n") == 0;
    } else {
      return false;  // the answer ends with the connection
    }
    if (!whole) return false;
    if (head.find("\r\nconnection: close") != std::string::npos) drop(w);
    record(w, w.status, now);
    return true;
  }

  void drop(Worker& w) {
    if (w.fd >= 0) close(w.fd);
    w.fd = -1;
  }

  // The request is done with: its status, 0 for none within the limit, -1
  // when the server closed, reset or refused it unanswered before that.
  void record(Worker& w, int status, Clock::time_point now) {
    if (status == 200) {
      ++tally_.ok;
    } else if (status == 503) {
      ++tally_.busy;
    } else if (status <= 0) {
      ++tally_.none;
      tally_.cut += status < 0 ? 1 : 0;
    } else {
      ++tally_.other;
    }
    if (status <= 0 || !plan_.keep_alive) drop(w);
    // Kept, it is not watched till its next request: the client does not
    // look at it meanwhile, and a closed one would wake the set at each wait.
    if (w.fd >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, w.fd, nullptr);
    w.state = Worker::State::idle;
    if (w.left > 0) --w.left;
    w.next = std::max(now, w.asked + plan_.interval);
  }

  sockaddr_in server_;
  const Plan& plan_;
  std::vector<Worker> workers_;
  Tally tally_;
  int epoll_ = -1;
};

// A keyed request: `method` `path` with the key and token, padded with
// header lines to `head_bytes` when set, carrying `body` when not empty.
std::string keyed_request(const std::string& method, const std::string& path, const std::string& key,
                          const std::string& token, bool keep_alive, std::size_t head_bytes = 0,
                          const std::string& body = {}) {
  std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: " + key +
                     "\r\nAuthorization: Bearer " + token + "\r\nAccept: application/json, text/event-stream\r\n";
  if (!body.empty()) head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keep_alive) head += "Connection: close\r\n";
  // Lines of at most 1 KiB, so the head stays within the fields a head may have.
  while (head_bytes > head.size() + 2) {
    const std::size_t line = std::min<std::size_t>(1024, head_bytes - head.size() - 2);
    if (line < 10) break;
    head += "X-Pad: " + std::string(line - 9, 'x') + "\r\n";
  }
  return head + "\r\n" + body;
}

// A keyed MCP ping of `bytes` in all, padded by a parameter: read whole and answered 200.
std::string ping_body(std::size_t bytes) {
  const std::string before = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")", after = "\"}}";
  return before + std::string(bytes > before.size() + after.size() ? bytes - before.size() - after.size() : 0, 'x') + after;
}

std::vector<Plan> plans_for(std::string_view shape, const std::string& key, const std::string& token, Millis interval,
                            std::size_t at_once) {
  const std::string get = "/connectors/github/integration-exists";
  auto ping = [&](std::size_t bytes) {
    return keyed_request("POST", "/github/mcp", key, token, false, 0, ping_body(bytes));
  };
  if (shape == "idle-bodies") return {Plan{"100 KiB bodies", ping(100 * 1024), 1, 0, interval, false}};
  if (shape == "idle-budget") {
    return {Plan{"100 B bodies", ping(100), 1, 0, interval, false},
            Plan{"100 KiB bodies", ping(100 * 1024), 1, 0, interval, false}};
  }
  if (shape == "forged-heads") {
    std::vector<Plan> plans;
    for (const std::size_t kib : {2, 4}) {
      plans.push_back(Plan{std::to_string(kib) + " KiB heads, " + std::to_string(at_once) + " at once",
                           keyed_request("GET", get, key, token, false, kib * 1024), at_once, 1, Millis{0}, false});
    }
    for (const std::size_t kib : {2, 4}) {
      plans.push_back(Plan{std::to_string(kib) + " KiB heads, 50 kept alive x 50",
                           keyed_request("GET", get, key, token, true, kib * 1024), 50, 50, Millis{0}, true});
    }
    return plans;
  }
  if (shape == "cold-key") {
    Plan first{"first 2 KiB heads, " + std::to_string(at_once) + " at once",
               keyed_request("GET", get, key, token, false, 2 * 1024), at_once, 1, Millis{0}, false};
    first.one_round = true;
    return {first};
  }
  if (shape == "churn-kept") return {Plan{"kept alive", keyed_request("GET", get, key, token, true), 1, 0, interval, true}};
  return {Plan{"", keyed_request("GET", get, key, token, false), 1, 0, interval, false}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s PORT SHAPE SLOTS SECONDS KEY TOKEN [CALLER_INTERVAL_MS] [decoys=N] [at_once=N]\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string shape = argv[2];
  const std::size_t slots = std::strtoul(argv[3], nullptr, 10);
  const Millis measure{std::atol(argv[4]) * 1000};
  const std::string key = argv[5], token = argv[6];
  Millis interval{200};
  std::size_t decoys = kDefaultDecoys, at_once = kDefaultAtOnce;
  for (int i = 7; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("decoys=")) {
      decoys = std::strtoul(argv[i] + 7, nullptr, 10);
    } else if (arg.starts_with("at_once=")) {
      at_once = std::max<std::size_t>(1, std::strtoul(argv[i] + 8, nullptr, 10));
    } else {
      interval = Millis{std::atol(argv[i])};
    }
  }
  const auto behaviours = behaviours_for(shape, slots, decoys);
  const auto plans = plans_for(shape, key, token, interval, at_once);
  std::signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  const std::size_t attackers = behaviours.size();
  const std::size_t processes = std::max<std::size_t>(1, (attackers + kSlotsPerProcess - 1) / kSlotsPerProcess);
  if (files.rlim_cur < attackers / processes + 64 + at_once) {
    std::fprintf(stderr, "the open-files limit %lu is too low for %zu connections a process\n",
                 static_cast<unsigned long>(files.rlim_cur), attackers / processes);
    return 1;
  }

  auto* shared = new (mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) Shared;
  std::vector<pid_t> children;
  for (std::size_t part = 0; part < processes; ++part) {
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // killed with the process that measures, never left behind
      std::vector<std::size_t> mine;
      for (std::size_t i = part; i < attackers; i += processes) mine.push_back(i);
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

  shared->phase = static_cast<int>(Phase::measure);
  std::printf("measuring\n");
  std::fflush(stdout);
  const auto start = Clock::now();
  std::vector<Tally> tallies;
  for (const Plan& plan : plans) tallies.push_back(Caller(port, plan).run(measure));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  shared->phase = static_cast<int>(Phase::stop);
  for (const pid_t pid : children) waitpid(pid, nullptr, 0);

  for (std::size_t p = 0; p < plans.size(); ++p) {
    Tally& t = tallies[p];
    std::sort(t.ok_ms.begin(), t.ok_ms.end());
    const double median = t.ok_ms.empty() ? 0 : t.ok_ms[t.ok_ms.size() / 2];
    std::printf("caller asked=%zu ok=%zu busy=%zu other=%zu none=%zu cut=%zu stale=%zu ok_median_ms=%.1f label=%s\n",
                t.asked(), t.ok, t.busy, t.other, t.none, t.cut, t.stale, median, plans[p].label.c_str());
  }
  std::printf("attackers opened_per_s=%.1f sent_per_s=%.0f read_per_s=%.0f held=%.0f slots=%zu fill_s=%.1f measured_s=%.1f\n",
              static_cast<double>(shared->opened.load()) / seconds, static_cast<double>(shared->sent.load()) / seconds,
              static_cast<double>(shared->read.load()) / seconds, static_cast<double>(shared->held_milli.load()) / 1000.0,
              attackers, fill_seconds, seconds);
  return 0;
}
