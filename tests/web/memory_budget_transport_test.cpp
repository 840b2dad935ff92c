// What the transport holds for callers is counted against the memory budget:
// bodies half sent and stalled cannot take the process past it, one key's
// bodies cannot take another key's room, and a connection closed at the
// keep-alive cap still delivers every answer it owes.

#include "fakes/memory_budget_limits.hpp"
#include "host/runtime/memory_budget.hpp"
#include "raw_http.hpp"
#include "web/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::web {
namespace {

using host::runtime::HeldFor;
using host::runtime::memory_budget;
using testing::raw_exchange;
using testing::RawConnection;

constexpr std::size_t kMiB = std::size_t{1} << 20U;

using SmallBudget = fakes::MemoryBudgetLimits;

struct BodyServer {
  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<HttpServer> server;
  int port = 0;

  explicit BodyServer(ServerSettings settings = {}) {
    app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); });
    app->get("/ping", [](Request&) { return text_response("pong"); });
    // These routes check no key: let them take the server's whole body size.
    settings.max_public_body_bytes = settings.max_body_bytes;
    server = std::make_unique<HttpServer>(app, settings);
    port = server->start("127.0.0.1", 0);
  }
};

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// Sends a head declaring `declared` bytes and `sent` of them, then stalls.
// Answers once the server has either counted the bytes sent or refused them.
struct StalledBody {
  std::unique_ptr<RawConnection> connection;
  bool refused = false;
};

StalledBody stall_body(int port, std::string_view key, std::size_t declared, std::size_t sent) {
  StalledBody stalled{std::make_unique<RawConnection>(port)};
  const std::size_t before = memory_budget().used(HeldFor::request_body);
  const std::string head = "POST /length HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + std::string(key) +
                           "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
  EXPECT_TRUE(stalled.connection->send(head));
  // A refused body stops being kept, but the server still reads it away.
  (void)stalled.connection->send(std::string(sent, 'a'));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (stalled.connection->received().starts_with("HTTP/1.1 ")) {
      stalled.refused = true;
      break;
    }
    if (memory_budget().used(HeldFor::request_body) >= before + sent) break;
    // Waits a moment for an answer on this connection, the event that may come.
    (void)stalled.connection->closed_by_server(5);
  }
  return stalled;
}

TEST(MemoryBudgetTransportTest, StalledHalfSentBodiesPastTheBudgetAreRefusedAndOthersStillServed) {
  constexpr std::size_t kBudget = 8 * kMiB;
  const SmallBudget budget(kBudget, kBudget);
  BodyServer target;
  constexpr int kPeers = 10;
  constexpr std::size_t kDeclared = 3 * kMiB;
  constexpr std::size_t kSent = 3 * kMiB / 2;  // half sent, then nothing more
  std::vector<StalledBody> peers;
  int refused = 0;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(stall_body(target.port, "the-key", kDeclared, kSent));
    const RawConnection& peer = *peers.back().connection;
    if (peers.back().refused) {
      ++refused;
      EXPECT_TRUE(peer.received().starts_with("HTTP/1.1 503 ")) << peer.received();
      EXPECT_NE(peer.received().find("Retry-After: 1\r\n"), std::string::npos);
      EXPECT_NE(peer.received().find("VESK_MEMORY_BUDGET_MB"), std::string::npos);
    }
    // Never more than the budget, whatever the peers have sent.
    EXPECT_LE(memory_budget().used(), kBudget);
  }
  EXPECT_GE(refused, kPeers / 2);
  EXPECT_LT(refused, kPeers);  // the first bodies were taken

  // Another caller is still served while the stalled bodies hold the budget.
  const auto ping = raw_exchange(target.port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "pong");

  // Peers that give up give their room back.
  peers.clear();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (memory_budget().used(HeldFor::request_body) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(memory_budget().used(HeldFor::request_body), 0u);
  const auto after = raw_exchange(target.port, "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, "3");
}

TEST(MemoryBudgetTransportTest, OneKeyHoldingItsShareIsRefusedWhileAnotherKeyGetsThrough) {
  constexpr std::size_t kBudget = 16 * kMiB;
  const SmallBudget budget(kBudget, kBudget / 4);
  BodyServer target;
  std::vector<StalledBody> greedy;
  bool refused = false;
  for (int i = 0; i < 6 && !refused; ++i) {
    greedy.push_back(stall_body(target.port, "greedy:user-token", 3 * kMiB, 3 * kMiB / 2));
    refused = greedy.back().refused;
  }
  ASSERT_TRUE(refused) << "one key took more than its share";
  const std::string& answer = greedy.back().connection->received();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_NE(answer.find("VESK_MEMORY_KEY_SHARE_PERCENT"), std::string::npos) << answer;
  EXPECT_LE(memory_budget().used(HeldFor::request_body), kBudget / 4);

  // The key's share is its own: another key's whole body is taken.
  const std::string body(2 * kMiB, 'b');
  const auto other = raw_exchange(target.port, "POST /length HTTP/1.1\r\nHost: x\r\nX-Api-Key: modest\r\nContent-Length: " +
                                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(other.status, 200) << other.head;
  EXPECT_EQ(other.body, std::to_string(body.size()));
}

// Requests pipelined past the keep-alive cap: the connection is closed after
// the last one it serves, and every answer before that reaches the peer
// instead of being lost to a reset; the rest are served on a new connection.
TEST(MemoryBudgetTransportTest, RequestsPipelinedPastTheKeepAliveCapGetEveryAnswer) {
  ServerSettings settings;
  settings.keep_alive_max_requests = 1000;
  BodyServer target(settings);
  constexpr std::size_t kRequests = 3000;
  const std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  std::size_t answered = 0;
  for (int round = 0; round < 4 && answered < kRequests; ++round) {
    SCOPED_TRACE(round);
    RawConnection connection(target.port);
    std::string pipelined;
    for (std::size_t i = answered; i < kRequests; ++i) pipelined += request;
    // Sent from beside, as the answers come back: neither side waits for the other.
    std::thread writer([&connection, &pipelined] { (void)connection.send(pipelined); });
    EXPECT_TRUE(connection.closed_by_server(30000));
    writer.join();
    const std::size_t answers = count_of(connection.received(), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(count_of(connection.received(), "pong"), answers);
    EXPECT_EQ(answers, std::min<std::size_t>(1000, kRequests - answered));
    answered += answers;
  }
  EXPECT_EQ(answered, kRequests);
}

// A route that never waits runs where it starts: a small body's on the
// socket thread that read it (cheaper than a hand-off), a large one's on a
// carrier, so parsing it never holds up that thread's other connections.
TEST(MemoryBudgetTransportTest, ALargeBodyStartsItsRouteOnACarrierNotOnTheSocketThread) {
  auto app = std::make_shared<App>();
  std::mutex mutex;
  std::map<std::size_t, std::thread::id> ran_on;  // by body size
  app->post("/where", [&](Request& r) {
    const std::lock_guard lock(mutex);
    ran_on[r.body.size()] = std::this_thread::get_id();
    return text_response("ok");
  });
  ServerSettings settings;
  settings.io_threads = 1;  // every connection is read by the one socket thread
  settings.max_public_body_bytes = settings.max_body_bytes;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  const std::size_t sizes[] = {2, 100, 64 * 1024, 1024 * 1024};
  for (const std::size_t size : sizes) {
    const auto answer = raw_exchange(port, "POST /where HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                               std::to_string(size) + "\r\n\r\n" + std::string(size, 'x'));
    ASSERT_EQ(answer.status, 200) << size;
  }
  const std::lock_guard lock(mutex);
  ASSERT_EQ(ran_on.size(), std::size(sizes));
  const std::thread::id socket_thread = ran_on.at(2);
  EXPECT_EQ(ran_on.at(100), socket_thread);
  EXPECT_NE(ran_on.at(64 * 1024), socket_thread);
  EXPECT_NE(ran_on.at(1024 * 1024), socket_thread);
}

}  // namespace
}  // namespace vesk::web
