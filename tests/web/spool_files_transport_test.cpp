// A connection's spool files are descriptors as its socket is, and count
// with it against the connection cap: near the open-files limit, bodies that
// would need a file are refused busy, naming the setting, while every
// connection that arrives is still taken and answered.

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/spool.hpp"
#include "raw_http.hpp"
#include "web/connection_roster.hpp"
#include "web/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A namespace of its own: the web tests are compiled together in batches.
namespace vesk::web::spool_files_test {
namespace {

using host::runtime::spool;
using testing::RawConnection;
using vesk::testing::comes_true;

constexpr std::size_t kKiB = 1024;

// Descriptors this process has open now.
std::size_t open_descriptors() {
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
  return open - 1;  // the listing's own
}

// The process's soft open-files limit, lowered for a test and put back after.
class LoweredOpenFilesLimit {
 public:
  explicit LoweredOpenFilesLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &original_);
    rlimit lowered = original_;
    lowered.rlim_cur = soft;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredOpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &original_); }
  LoweredOpenFilesLimit(const LoweredOpenFilesLimit&) = delete;
  LoweredOpenFilesLimit& operator=(const LoweredOpenFilesLimit&) = delete;

  [[nodiscard]] bool lowered() const noexcept { return lowered_; }

 private:
  rlimit original_{};
  bool lowered_ = false;
};

// Sends `request` from the loopback address `from` (127.0.0.x: another
// peer), half-closes, and returns what came back before the server closed
// (empty when the connection could not be made).
std::string exchange_from(int port, const char* from, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string received;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // refused part-way: the answer still comes
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[8192];
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return received;
}

int status_of(std::string_view received) {
  if (!received.starts_with("HTTP/1.1 ") || received.size() < 12) return 0;
  return std::stoi(std::string(received.substr(9, 3)));
}

// A POST's head up to its length, and the rest of it: a peer that sent the
// first part is on its pace for the whole read time, so none is closed to
// make room while the test runs.
constexpr std::string_view kPostStart = "POST /length HTTP/1.1\r\nHost: x\r\n";
std::string post_rest(std::size_t declared, std::string_view body) {
  return "Content-Length: " + std::to_string(declared) + "\r\n\r\n" + std::string(body);
}
std::string post(std::size_t declared, std::string_view body) {
  return std::string(kPostStart) + post_rest(declared, body);
}

// A busy refusal for want of a descriptor: 503, when to come back, and the
// setting to raise.
void expect_busy_naming_the_cap(std::string_view received) {
  EXPECT_EQ(status_of(received), 503) << received;
  EXPECT_NE(received.find("Retry-After: 1\r\n"), std::string_view::npos) << received;
  EXPECT_NE(received.find("VESK_HTTP_MAX_CONNECTIONS"), std::string_view::npos) << received;
}

// A server taking bodies at /length, with `max_connections` for its
// connections and their spool files together, and nothing ending by a
// timeout while a test runs.
struct SpoolServer {
  explicit SpoolServer(std::size_t max_connections) {
    app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); });
    app->get("/ping", [](Request&) { return text_response("pong"); });
    ServerSettings settings;
    settings.max_connections = max_connections;
    settings.max_public_body_bytes = settings.max_body_bytes;
    settings.body_timeout_seconds = 600;
    settings.read_timeout_seconds = 600;
    settings.keep_alive_seconds = 600;
    server = std::make_unique<HttpServer>(app, settings);
    port = server->start("127.0.0.1", 0);
  }

  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<HttpServer> server;
  int port = 0;
};

// A connection served one request and kept alive: surely taken in by the
// server. Null (the failure recorded) when it was not served.
std::unique_ptr<RawConnection> served_once(int port) {
  auto connection = std::make_unique<RawConnection>(port);
  const bool served = connection->send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n") &&
                      !connection->read_until("pong").empty();
  EXPECT_TRUE(served) << connection->received();
  if (!served) return nullptr;
  connection->clear_received();
  return connection;
}

// Stalled bodies that each hold a spool file beside their socket, in a
// process a few descriptors short of its open-files limit: the bodies given
// a file stop where connections and files together reach the cap, the rest
// are refused busy (never 500, never closed unanswered), another peer is
// still taken and served, its own body served or refused busy (whether a
// file is to spare depends on how soon the refused peers' connections
// closed) and served once the files are let go.
TEST(SpoolFilesTransportTest, StalledSpooledBodiesNearTheOpenFilesLimitLeaveRefusalsAnsweredAndOthersServed) {
  // Connections and their spool files together: 40, of which spool files
  // leave the last 8 (twice the 4 kept for new peers) to connections.
  const SpoolServer target(40);
  const int port = target.port;

  // The peers' connections, both ends, are open (served once, kept alive)
  // before the limit comes down: what is left is for the spool files and
  // another peer's connections. The cap leaves the files 32 less the 24
  // connections; the connection cap alone would let each peer take one.
  constexpr int kPeers = 24;
  std::vector<std::unique_ptr<RawConnection>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(served_once(port));
    if (!peers.back()) return;
    // Not idle: an idle connection would give its descriptor up to a file.
    ASSERT_TRUE(peers.back()->send(kPostStart)) << i;
  }
  const LoweredOpenFilesLimit limit(open_descriptors() + 16);
  ASSERT_TRUE(limit.lowered());
  const auto& files_point = host::runtime::shedding_point(host::runtime::ShedAt::spool_files);
  const std::size_t refused_before = files_point.refused();

  constexpr std::size_t kDeclared = 1024 * kKiB;
  constexpr std::size_t kSent = 256 * kKiB;  // past the first piece in memory: the rest goes to a file
  std::vector<std::unique_ptr<RawConnection>> held;
  int refused = 0;
  for (auto& peer : peers) {
    SCOPED_TRACE(held.size() + static_cast<std::size_t>(refused));
    const std::uint64_t on_disk_before = spool().on_disk();
    ASSERT_TRUE(peer->send(post_rest(kDeclared, std::string(kSent, 'a'))));
    // Taken onto disk, or answered. A stalled body writes all but at most
    // 4 KiB of what came: once that is on disk this body's file is whole
    // (the room it was admitted with at its head is no sign of a file), and
    // what an earlier one may still write can never pass for the next one's.
    ASSERT_TRUE(comes_true([&] {
      (void)peer->closed_by_server();  // takes in whatever came
      return !peer->received().empty() || spool().on_disk() >= on_disk_before + kSent - 8 * kKiB;
    })) << "neither given a file nor answered";
    if (peer->received().empty()) {
      held.push_back(std::move(peer));
      continue;
    }
    EXPECT_FALSE(peer->read_until("}").empty()) << "closed before its answer was whole: " << peer->received();
    expect_busy_naming_the_cap(peer->received());
    ++refused;
    peer.reset();
  }
  EXPECT_GT(held.size(), 0u);
  EXPECT_GT(refused, 0);
  // Each held body holds its connection and its file: together within 32.
  EXPECT_LE(held.size(), 16u) << "connections and files together past the cap";
  EXPECT_GE(files_point.refused(), refused_before + static_cast<std::size_t>(refused));

  // Another peer is taken and served; its body that needs a file is served
  // or refused busy, never failed.
  const std::string ping = exchange_from(port, "127.0.0.2", "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(status_of(ping), 200) << ping;
  EXPECT_NE(ping.find("pong"), std::string::npos) << ping;
  const std::string whole(kSent, 'b');
  const std::string beside = exchange_from(port, "127.0.0.3", post(whole.size(), whole));
  if (status_of(beside) == 200) {
    EXPECT_NE(beside.find(std::to_string(whole.size())), std::string::npos) << beside;
  } else {
    expect_busy_naming_the_cap(beside);
  }

  // Stalled peers that give up let their files go: a body is served again.
  held.clear();
  std::string served;
  EXPECT_TRUE(comes_true(
      [&] {
        served = exchange_from(port, "127.0.0.3", post(whole.size(), whole));
        return status_of(served) == 200;
      },
      vesk::testing::kHangGuard, std::chrono::milliseconds(20)))
      << served;
  EXPECT_NE(served.find(std::to_string(whole.size())), std::string::npos) << served;
}

// Below the connection cap, connections and their files can reach the
// files' part of it: a body that needs a file then takes the descriptor of a
// connection waiting for a request, which is closed for it, and is refused
// busy only when every connection brings more (here: a head on its pace).
TEST(SpoolFilesTransportTest, AnIdleConnectionGivesItsDescriptorUpToABodysFile) {
  struct Case {
    const char* name;
    bool others_idle;
    int status;
  };
  for (const Case& c : {Case{"idle connections make room", true, 200},
                        Case{"heads on their pace keep theirs", false, 503}}) {
    SCOPED_TRACE(c.name);
    // 20 in all, 2 kept for new peers: files stop where connections and
    // files reach 16.
    const SpoolServer target(20);
    const int port = target.port;

    constexpr int kOthers = 16;
    std::vector<std::unique_ptr<RawConnection>> others;
    for (int i = 0; i < kOthers; ++i) {
      // Served once, so each is surely taken in before the caller comes.
      others.push_back(served_once(port));
      if (!others.back()) return;
      if (!c.others_idle) {
        ASSERT_TRUE(others.back()->send(kPostStart)) << i;
      }
    }
    // Idle ones make room once they have waited a while; waiting longer
    // only makes them longer idle.
    std::this_thread::sleep_for(http_transport::ConnectionRoster::kLongIdle * 2);
    RawConnection caller(port);
    const std::string whole(256 * kKiB, 'b');  // past the first piece in memory: it needs a file
    // Refused, it may be cut off part-way: the answer still comes.
    (void)caller.send(post(whole.size(), whole));
    ASSERT_FALSE(caller.read_until(c.status == 200 ? std::to_string(whole.size()) : std::string("}")).empty())
        << caller.received();
    const std::string& answer = caller.received();
    if (c.status == 200) {
      EXPECT_EQ(status_of(answer), 200) << answer;
      EXPECT_NE(answer.find(std::to_string(whole.size())), std::string::npos) << answer;
      int closed = 0;
      EXPECT_TRUE(comes_true([&] {
        closed = 0;
        for (const auto& other : others) closed += other->closed_by_server() ? 1 : 0;
        return closed >= 1;
      })) << "served with no connection closed for its file";
      EXPECT_LT(closed, kOthers) << "every idle connection closed for one file";
    } else {
      expect_busy_naming_the_cap(answer);
      for (const auto& other : others) {
        other->clear_received();
        EXPECT_FALSE(other->closed_by_server()) << "a head on its pace was closed";
      }
    }
  }
}

}  // namespace
}  // namespace vesk::web::spool_files_test
