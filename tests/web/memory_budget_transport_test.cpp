// What the transport holds for callers is counted against the memory budget,
// and what waits on a slow peer waits on disk: bodies half sent and stalled
// hold their spool bytes and no one's memory, one key's bodies cannot take
// another key's room nor one user's another user's of the same key, and a
// connection closed at the keep-alive cap still delivers every answer it owes.

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/loopback_socket.hpp"
#include "fakes/memory_budget_limits.hpp"
#include "fakes/spool_limits.hpp"
#include "host/logging.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
#include "host/runtime/verified_keys.hpp"
#include "host/runtime/verified_owner.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_limits.hpp"
#include "long_idle_after.hpp"
#include "raw_http.hpp"
#include "web/connection_own_memory.hpp"
#include "web/connection_roster.hpp"
#include "web/content_coding.hpp"
#include "web/head_claim.hpp"
#include "web/http_handed_back.hpp"
#include "web/http_server.hpp"
#include "web/key_lookups.hpp"
#include "web/trusted_proxies.hpp"
#include "web/stop_answer.hpp"
#include "web/waiting_stack.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk::web {
namespace {

using vesk::testing::comes_true;
using host::runtime::HeldFor;
using host::runtime::memory_budget;
using host::runtime::MemoryBudget;
using host::runtime::MemoryOwner;
using testing::raw_exchange;
using testing::RawConnection;

constexpr std::size_t kMiB = std::size_t{1} << 20U;

using SmallBudget = fakes::MemoryBudgetLimits;
using SmallSpool = fakes::SpoolLimits;
using host::runtime::spool;

// What a body past its first piece holds in memory once its peer stops
// sending and the server has read what came: no read buffer, and of the body
// at most this much.
constexpr std::size_t kStalledBodyInMemory = 4 * 1024;

// Bytes of bodies being received, in memory and on disk.
std::size_t body_bytes_held() { return memory_budget().used(HeldFor::request_body) + spool().used(); }
std::size_t held_by_key(std::size_t key) { return memory_budget().used_by_key(key) + spool().used_by_key(key); }
std::size_t held_by_user(std::size_t user) { return memory_budget().used_by_user(user) + spool().used_by_user(user); }

// No room in the spool for one test: an answer its reader does not take at
// once waits in memory, as it does when the disk is full.
class NoSpoolRoom {
 public:
  NoSpoolRoom() { bound(1); }
  ~NoSpoolRoom() {
    bound(std::size_t{1} << 50U);
  }
  NoSpoolRoom(const NoSpoolRoom&) = delete;
  NoSpoolRoom& operator=(const NoSpoolRoom&) = delete;

 private:
  static void bound(std::size_t bytes) {
    host::runtime::SpoolSettings settings;
    settings.directory = std::filesystem::temp_directory_path();
    settings.total_bytes = bytes;
    settings.total_from_setting = true;
    host::runtime::spool().configure(settings, false);
  }
};

// A route at `path` that answers its body's length and counts its runs in
// `ran`: a body refused before its route never reaches it.
void count_runs_at(App& app, const std::string& path, std::atomic<int>& ran) {
  app.post(path, [&ran](Request& r) {
    ++ran;
    return text_response(std::to_string(r.body.size()));
  });
}

// A whole POST request to `path` with `headers` (each ending in CRLF) and `body`.
std::string post_to(std::string_view path, std::string_view headers, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers) + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string post_length(std::string_view headers, std::string_view body) { return post_to("/length", headers, body); }

// "X-Api-Key: key:user token" names a key and one of its users, as an MCP
// caller's key does. Any key but "forged" is taken as verified.
std::optional<host::runtime::MemoryOwner> stand_in_owner(const Request& request) {
  const std::string* key = request.headers.find("X-Api-Key");
  if (key == nullptr || *key == "forged") return std::nullopt;
  const std::string_view sent = *key;
  const auto colon = sent.find(':');
  return host::runtime::MemoryBudget::owner_of(
      sent.substr(0, colon), colon == std::string_view::npos ? std::string_view() : sent.substr(colon + 1));
}

// Stands in for the key check a route runs: the answer is held against whom it verified.
void verify_stand_in(Request& request) {
  if (const auto owner = stand_in_owner(request)) {
    request.verified_owner = std::make_shared<host::runtime::VerifiedOwner>();
    request.verified_owner->verified(*owner);
  }
}

// Stands in for the key check run on the head: it names whom it verified.
HeadPass head_stand_in(const Request& request) { return HeadPass{.memory_owner = stand_in_owner(request)}; }

// The options of a route whose key is checked on its head, by the stand-in.
RouteOptions keyed_route() {
  RouteOptions keyed;
  keyed.head_check = head_stand_in;
  return keyed;
}

// The length and an FNV-1a hash of `bytes`.
std::string digest_of(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return std::to_string(bytes.size()) + ":" + std::to_string(hash);
}

struct BodyServer {
  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<HttpServer> server;
  int port = 0;

  explicit BodyServer(ServerSettings settings = {}) {
    // Stands in for the key check: any key but "forged" is taken as verified.
    app->post(
        "/length",
        [](Request& r) {
          verify_stand_in(r);
          return text_response(std::to_string(r.body.size()));
        },
        keyed_route());
    app->post("/open", [](Request& r) { return text_response(std::to_string(r.body.size())); });
    // What a route got, byte for byte: a body's pieces out of order or one
    // lost show here.
    app->post("/digest", [](Request& r) { return text_response(digest_of(r.body)); });
    app->get("/ping", [](Request&) { return text_response("pong"); });
    // These routes check no key: let them take the server's whole body size.
    settings.max_public_body_bytes = settings.max_body_bytes;
    server = std::make_unique<HttpServer>(app, settings);
    port = server->start("127.0.0.1", 0);
  }
};

// Settings under which nothing ends by a timeout while a test runs.
ServerSettings without_timeouts() {
  ServerSettings settings;
  settings.body_timeout_seconds = 600;
  settings.read_timeout_seconds = 600;
  settings.write_timeout_seconds = 600;
  settings.keep_alive_seconds = 600;
  return settings;
}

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

StalledBody stall_body(int port, std::string_view key, std::size_t declared, std::size_t sent,
                       std::string_view path = "/length") {
  StalledBody stalled{std::make_unique<RawConnection>(port)};
  const std::size_t before = body_bytes_held();
  const std::size_t spool_before = spool().used();
  const std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + std::string(key) +
                           "\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n";
  EXPECT_TRUE(stalled.connection->send(head));
  // A refused body stops being kept, but the server still reads it away.
  (void)stalled.connection->send(std::string(sent, 'a'));
  EXPECT_TRUE(comes_true(
      [&] {
        (void)stalled.connection->closed_by_server();  // takes in whatever answer has come
        stalled.refused = stalled.connection->received().starts_with("HTTP/1.1 ");
        // Others' counts in memory fall as their writes return: on disk,
        // where a body's room follows what was written, they only grow.
        // Counted once the server has read every byte sent.
        return stalled.refused || (fakes::unread_by_server(port) == 0 &&
                                   (spool().used() >= spool_before + sent || body_bytes_held() >= before + sent));
      },
      vesk::testing::kHangGuard))
      << "the server neither counted the body nor refused it";
  return stalled;
}

// Bodies half sent and stalled, together far past the memory budget, wait on
// disk: none is refused, each comes to hold next to nothing in memory, and
// another key's body is served at once beside them.
TEST(MemoryBudgetTransportTest, StalledHalfSentBodiesPastTheBudgetWaitOnDiskAndOthersAreServed) {
  constexpr std::size_t kBudget = 8 * kMiB;
  const SmallBudget budget(kBudget, kBudget / 2, kBudget / 4);
  BodyServer target;
  constexpr int kPeers = 10;
  constexpr std::size_t kDeclared = 3 * kMiB;
  constexpr std::size_t kSent = 3 * kMiB / 2;  // half sent, then nothing more
  std::vector<StalledBody> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(stall_body(target.port, "the-key", kDeclared, kSent));
    ASSERT_FALSE(peers.back().refused) << peers.back().connection->received();
  }
  EXPECT_TRUE(comes_true([] { return memory_budget().used(HeldFor::request_body) <= kPeers * kStalledBodyInMemory; }))
      << memory_budget().used(HeldFor::request_body);
  EXPECT_GE(spool().used(), kPeers * (kSent - kStalledBodyInMemory));

  const auto ping = raw_exchange(target.port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ping.status, 200);
  const std::string other(2 * kMiB, 'o');
  const auto served = raw_exchange(target.port, post_length("X-Api-Key: another-key\r\n", other));
  EXPECT_EQ(served.status, 200) << served.head << served.body;
  EXPECT_EQ(served.body, std::to_string(other.size()));

  // Peers that give up give their memory and their disk back.
  peers.clear();
  EXPECT_TRUE(comes_true([] { return body_bytes_held() == 0; }, vesk::testing::kHangGuard)) << body_bytes_held();
}

// While others wait, one key's users share its share of the spool: a user
// holding its part is refused while the key's other users get through, until
// the key holds its share; another key, even for the same user token, still
// gets through.
TEST(MemoryBudgetTransportTest, OneUserOrKeyHoldingItsShareOfTheSpoolIsRefusedWhileOthersGetThrough) {
  const SmallSpool spool_limits(32 * kMiB, 8 * kMiB, 4 * kMiB);
  // Another key, and another user of the key, wait: the shares bind.
  SmallSpool::others_wait({MemoryBudget::owner_of("platform", "someone else"), MemoryBudget::owner_of("nobody", "")});
  BodyServer target;
  // Each body sends all but the last byte of its 3 MiB and stalls.
  constexpr std::size_t kDeclared = 3 * kMiB;
  struct Step {
    const char* what;
    const char* key;
    const char* refused;  // a piece of the 503's text, null when taken
  };
  const Step steps[] = {
      {"a user within its part", "platform:user-1", nullptr},
      {"that user past its part", "platform:user-1", "This user of the client key"},
      {"another user of the same key", "platform:user-2", nullptr},
      {"the key's work for no user, once the key holds its share", "platform", "This client key"},
      {"the same user token under another key", "other:user-1", nullptr},
  };
  std::vector<StalledBody> stalled;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // A piece of an earlier body on its way to disk counts in memory and on
    // disk at once: the baseline is read once they have all been written.
    ASSERT_TRUE(comes_true([&] {
      return memory_budget().used(HeldFor::request_body) <= stalled.size() * kStalledBodyInMemory;
    })) << memory_budget().used(HeldFor::request_body);
    const std::size_t before = body_bytes_held();
    stalled.push_back(stall_body(target.port, step.key, kDeclared, kDeclared - 1));
    const std::string& answer = stalled.back().connection->received();
    if (step.refused == nullptr) {
      ASSERT_FALSE(stalled.back().refused) << answer;
      EXPECT_GE(body_bytes_held(), before + kDeclared - 1);
    } else {
      ASSERT_TRUE(stalled.back().refused) << "held past its share";
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
      EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
      EXPECT_NE(answer.find(step.refused), std::string::npos) << answer;
      EXPECT_NE(answer.find("VESK_SPOOL_MB"), std::string::npos) << answer;
      EXPECT_NE(answer.find("VESK_MEMORY_KEY_SHARE_PERCENT"), std::string::npos) << answer;
    }
  }
  // A refused body gave its disk back; what the others hold is on disk.
  EXPECT_TRUE(comes_true([] {
    return spool().used_by_user(MemoryBudget::owner_of("platform", "user-1").user) <= kDeclared;
  }));
  EXPECT_GE(held_by_user(MemoryBudget::owner_of("platform", "user-2").user), kDeclared - 1);
  EXPECT_GE(held_by_key(MemoryBudget::key_bucket("other")), kDeclared - 1);
  EXPECT_TRUE(comes_true([&] {
    return memory_budget().used(HeldFor::request_body) <= stalled.size() * kStalledBodyInMemory;
  })) << memory_budget().used(HeldFor::request_body);

  // A whole small body of a user with room is still taken beside them.
  const auto small = raw_exchange(target.port, post_length("X-Api-Key: platform:user-3\r\n", "abc"));
  EXPECT_EQ(small.status, 200) << small.head;
  EXPECT_EQ(small.body, "3");
}

// Bytes are counted against the key that was verified, never against one a
// caller merely named: before (or without) a check, its address pays.
TEST(MemoryBudgetTransportTest, BodiesCountAgainstTheVerifiedKeyElseAgainstTheAddress) {
  // What earlier tests' bodies held is let go as their connections close:
  // counts measured from here only grow with this test's bodies.
  ASSERT_TRUE(comes_true([] { return body_bytes_held() == 0; })) << "still held: " << body_bytes_held();
  const SmallBudget budget(64 * kMiB, 32 * kMiB, 16 * kMiB);
  BodyServer target;
  const MemoryOwner address = MemoryBudget::address_owner("127.0.0.1");
  struct Case {
    const char* what;
    const char* path;
    const char* key;
    MemoryOwner counted_under;
  };
  const Case cases[] = {
      {"a verified key", "/length", "good-key", MemoryBudget::owner_of("good-key", "")},
      {"a verified key with a user token", "/length", "good-key:token", MemoryBudget::owner_of("good-key", "token")},
      {"a key no check verified", "/open", "named-key", address},
      {"a key the check does not take", "/length", "forged", address},
  };
  std::vector<StalledBody> stalled;  // kept half-sent: what they hold stays counted
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bodies before have written what they hold past a few KiB: a piece
    // on its way to disk counts in memory and on disk at once, and would
    // make this count look larger than it stays.
    ASSERT_TRUE(comes_true([&] {
      return memory_budget().used(HeldFor::request_body) <= stalled.size() * kStalledBodyInMemory;
    })) << memory_budget().used(HeldFor::request_body);
    const std::size_t before = held_by_key(c.counted_under.key);
    const std::size_t user_before = held_by_user(c.counted_under.user);
    stalled.push_back(stall_body(target.port, c.key, 4 * kMiB, 2 * kMiB, c.path));
    ASSERT_FALSE(stalled.back().refused) << stalled.back().connection->received();
    EXPECT_TRUE(comes_true([&] { return held_by_key(c.counted_under.key) >= before + 2 * kMiB; }))
        << "memory " << memory_budget().used_by_key(c.counted_under.key) << ", spool "
        << spool().used_by_key(c.counted_under.key) << ", before " << before;
    if (c.counted_under.user != 0) {
      // The user's count follows the key's as the body's pieces reach the spool.
      EXPECT_TRUE(comes_true([&] { return held_by_user(c.counted_under.user) >= user_before + 2 * kMiB; }))
          << held_by_user(c.counted_under.user);
    }
    // The verified cases come first: nothing is counted under the address yet.
    if (c.counted_under != address) {
      EXPECT_EQ(held_by_key(address.key), 0u);
    }
  }
}

// A caller no check verified pays for what its connection holds in its pool
// while its body is read; behind a trusted proxy the caller it names pays,
// not the proxy's address. While its peer sends nothing more the connection
// holds no read buffer (the buffer a body's reads take would be most of it),
// and what the body sent waits on disk, in the same caller's part of the
// spool.
TEST(MemoryBudgetTransportTest, AKeylessStalledBodyCountsInItsAddresssPartAndHoldsNoReadBuffer) {
  const SmallBudget budget(64 * kMiB, 32 * kMiB, 16 * kMiB);
  ServerSettings settings = without_timeouts();
  settings.trusted_proxies = "127.0.0.1";
  BodyServer target(settings);
  const MemoryOwner loopback = MemoryBudget::address_owner(address_share_key("127.0.0.1"));
  const MemoryOwner behind = MemoryBudget::address_owner(address_share_key("203.0.113.9"));
  struct Case {
    const char* what;
    const char* forwarded;
    MemoryOwner pays;
    MemoryOwner pays_nothing;
  };
  const Case cases[] = {
      {"a caller on its own connection", "", loopback, behind},
      {"a caller behind a trusted proxy, not the proxy", "X-Forwarded-For: 203.0.113.9\r\n", behind, loopback},
  };
  constexpr std::size_t kDeclared = 60 * 1024;
  constexpr std::size_t kSent = 20 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stalled = std::make_unique<RawConnection>(target.port);
    ASSERT_TRUE(stalled->send("POST /open HTTP/1.1\r\nHost: x\r\n" + std::string(c.forwarded) +
                              "Content-Length: " + std::to_string(kDeclared) + "\r\n\r\n" + std::string(kSent, 'a')));
    // The body on disk, and no read buffer once the server has read what came.
    EXPECT_TRUE(comes_true([&] {
      return fakes::unread_by_server(target.port) == 0 && held_by_key(c.pays.key) >= kSent &&
             memory_budget().used_by_key(c.pays.key) <= kStalledBodyInMemory;
    })) << "memory " << memory_budget().used_by_key(c.pays.key) << ", spool " << spool().used_by_key(c.pays.key);
    EXPECT_EQ(held_by_key(c.pays_nothing.key), 0u);
    stalled.reset();
    EXPECT_TRUE(comes_true([&] { return held_by_key(c.pays.key) == 0; })) << held_by_key(c.pays.key);
  }
}

// Bodies of one first piece each (what a body may keep in memory while it
// arrives), each stalled a few KiB short and together far past a small
// budget: each goes to disk once it has stalled a while and gives its memory
// back, so none is refused, what the budget counts (their connections' own
// memory included) stays within it, another key's body is served beside
// them, and each arrives whole once its peer sends the rest. Kept in memory,
// they held the budget full, and every connection made after them came on
// top.
TEST(MemoryBudgetTransportTest, BodiesStalledWithinTheirFirstPieceWaitOnDiskAndPastTheBudgetAreNotRefused) {
  constexpr std::size_t kBudget = kMiB;
  const SmallBudget budget(kBudget, kBudget / 2, kBudget / 4);
  BodyServer target(without_timeouts());
  constexpr int kPeers = 24;
  constexpr std::size_t kDeclared = 64 * 1024;  // VESK_HTTP_BODY_MEMORY_KB's default: no room in the spool at its head
  constexpr std::size_t kSent = 60'000;
  static_assert(kPeers * kSent > kBudget);
  std::vector<StalledBody> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(stall_body(target.port, "the-key", kDeclared, kSent));
    ASSERT_FALSE(peers.back().refused) << "peer " << i << ": " << peers.back().connection->received();
    ASSERT_TRUE(comes_true([&] {
      return memory_budget().used(HeldFor::request_body) <= peers.size() * kStalledBodyInMemory;
    })) << "peer " << i << ": " << memory_budget().used(HeldFor::request_body) << " in memory";
  }
  EXPECT_GE(spool().used(), kPeers * (kSent - kStalledBodyInMemory));
  EXPECT_LE(memory_budget().used(), kBudget) << memory_budget().used(HeldFor::connection) << " of it connections' own";

  const std::string other(kBudget / 2, 'o');
  const auto served = raw_exchange(target.port, post_length("X-Api-Key: another-key\r\n", other));
  EXPECT_EQ(served.status, 200) << served.head << served.body;
  EXPECT_EQ(served.body, std::to_string(other.size()));

  for (auto& peer : peers) {
    ASSERT_TRUE(peer.connection->send(std::string(kDeclared - kSent, 'a')));
    EXPECT_FALSE(peer.connection->read_until("\r\n\r\n" + std::to_string(kDeclared)).empty())
        << peer.connection->received().substr(0, 300);
  }
  peers.clear();
  EXPECT_TRUE(comes_true([] { return body_bytes_held() == 0; }, vesk::testing::kHangGuard)) << body_bytes_held();
}

// Pieces of bodies that came back from their spool write, written or not.
std::atomic<int> pieces_back{0};
void count_piece_back(http_transport::HandedBack step) {
  if (step == http_transport::HandedBack::piece_written) ++pieces_back;
}

// A body stalled within its first piece that can have no file (no
// descriptor to spare, or no room in the spool) stays in memory, counted as
// it was, rather than being refused, and is served once the rest comes.
TEST(MemoryBudgetTransportTest, ABodyStalledWithinItsFirstPieceWithNoFileToBeHadStaysInMemoryAndIsServed) {
  const SmallBudget budget(64 * kMiB, 32 * kMiB, 16 * kMiB);
  constexpr std::size_t kDeclared = 64 * 1024;
  constexpr std::size_t kSent = 60'000;
  struct Case {
    const char* what;
    bool spool_full;
    std::size_t max_connections;  // 0: the default
  };
  const Case cases[] = {
      // Files stop twice the new-peer reserve (one) short of the cap: the
      // stalled connection alone leaves none.
      {"no descriptor to spare", false, 3},
      {"the spool full", true, 0},
  };
  pieces_back = 0;
  http_transport::handed_back_fault = &count_piece_back;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<NoSpoolRoom> no_room;
    if (c.spool_full) no_room.emplace();
    ServerSettings settings = without_timeouts();
    if (c.max_connections != 0) settings.max_connections = c.max_connections;
    BodyServer target(settings);
    const int back_before = pieces_back;
    StalledBody stalled = stall_body(target.port, "the-key", kDeclared, kSent);
    ASSERT_FALSE(stalled.refused) << stalled.connection->received();
    // Once its piece is back, nothing on disk: the body is in memory,
    // counted, in its one room.
    EXPECT_TRUE(comes_true([&] { return pieces_back > back_before; }));
    EXPECT_GE(memory_budget().used(HeldFor::request_body), kSent);
    EXPECT_LE(memory_budget().used(HeldFor::request_body), kDeclared + kStalledBodyInMemory);
    EXPECT_EQ(spool().used(), 0u);
    ASSERT_TRUE(stalled.connection->send(std::string(kDeclared - kSent, 'a')));
    EXPECT_FALSE(stalled.connection->read_until("\r\n\r\n" + std::to_string(kDeclared)).empty())
        << stalled.connection->received().substr(0, 300);
    stalled.connection.reset();
    EXPECT_TRUE(comes_true([] { return body_bytes_held() == 0; }, vesk::testing::kHangGuard)) << body_bytes_held();
  }
  http_transport::handed_back_fault = nullptr;
}

// A stalled body holds next to nothing in memory, however large a length its
// head named: what it sent waits on disk, whose room for the declared length
// is taken at the body's start.
TEST(MemoryBudgetTransportTest, AStalledBodyHoldsWhatItSentOnDiskPastItsFirstPiece) {
  const SmallBudget budget(64 * kMiB, 32 * kMiB, 16 * kMiB);
  BodyServer target;
  constexpr int kPeers = 8;
  constexpr std::size_t kSent = 400 * 1024;
  std::vector<StalledBody> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(stall_body(target.port, "key", 30 * kMiB, kSent));
    ASSERT_FALSE(peers.back().refused) << peers.back().connection->received();
  }
  EXPECT_GE(body_bytes_held(), kPeers * kSent);
  EXPECT_LE(spool().used(), kPeers * 30 * kMiB);
  EXPECT_TRUE(comes_true([] { return memory_budget().used(HeldFor::request_body) <= kPeers * kStalledBodyInMemory; }))
      << memory_budget().used(HeldFor::request_body);
}

// Past a share or a user's part while others wait, a body is refused as busy
// (503, naming the setting) before more of it is kept: it may fit once they
// are served. A key's work for no verified user has no user part.
TEST(MemoryBudgetTransportTest, ABodyPastAShareWhileOthersWaitIsBusy) {
  const SmallBudget budget(16 * kMiB, 4 * kMiB, 2 * kMiB);
  SmallBudget::others_wait({MemoryBudget::owner_of("k", "another user"), MemoryBudget::owner_of("nobody", "")});
  BodyServer target;
  const std::string past_share(5 * kMiB, 'x');
  const std::string past_part(3 * kMiB, 'x');
  const auto declared = [](std::string_view key, const std::string& body) {
    return "POST /length HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + std::string(key) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const auto chunked = [](std::string_view key, const std::string& body) {
    return "POST /length HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + std::string(key) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + (std::stringstream() << std::hex << body.size()).str() +
           "\r\n" + body + "\r\n0\r\n\r\n";
  };
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"declared past the key's share", declared("k", past_share), 503, "VESK_MEMORY_KEY_SHARE_PERCENT"},
      // An address has no users: only its part of the unverified pool bounds it.
      {"chunked past an address's share", chunked("forged", past_share), 503, "VESK_MEMORY_UNVERIFIED_PERCENT"},
      {"chunked past the key's share, from one of its users", chunked("k:a user", past_share), 503,
       "VESK_MEMORY_KEY_SHARE_PERCENT"},
      {"declared past the user's part", declared("k:a user", past_part), 503, "This user of the client key"},
      {"the key's work for no verified user, within the key's share", declared("k", past_part), 200, "3145728"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = raw_exchange(target.port, c.request);
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_EQ(answer.head.find("Retry-After") != std::string::npos, c.status == 503) << answer.head;
    EXPECT_NE(answer.body.find(c.says), std::string::npos) << answer.body;
  }
  EXPECT_TRUE(comes_true([] { return memory_budget().used(HeldFor::request_body) == 0; }));
  const std::string fits(3 * kMiB / 2, 'y');
  const auto fitting = raw_exchange(target.port, post_length("X-Api-Key: k\r\n", fits));
  EXPECT_EQ(fitting.status, 200) << fitting.head << fitting.body;
}

// A share is no cap: a key alone on the server may send a body past its share
// (only more than the whole budget is too large), and the same body is busy
// once another key waits.
TEST(MemoryBudgetTransportTest, ABodyPastAKeysShareIsServedWhileNobodyElseWaits) {
  const SmallBudget budget(16 * kMiB, 4 * kMiB, 2 * kMiB);
  BodyServer target;
  const std::string past_share(6 * kMiB, 'x');
  const auto alone = raw_exchange(target.port, post_length("X-Api-Key: k\r\n", past_share));
  EXPECT_EQ(alone.status, 200) << alone.head << alone.body;
  EXPECT_EQ(alone.body, std::to_string(past_share.size()));
  const auto past_budget = raw_exchange(
      target.port, "POST /length HTTP/1.1\r\nHost: x\r\nX-Api-Key: k\r\nContent-Length: " +
                       std::to_string(17 * kMiB) + "\r\n\r\n");
  EXPECT_EQ(past_budget.status, 413) << past_budget.head;
  SmallBudget::others_wait({MemoryBudget::owner_of("another key", "")});
  const auto contended = raw_exchange(target.port, post_length("X-Api-Key: k\r\n", past_share));
  EXPECT_EQ(contended.status, 503) << contended.head << contended.body;
}

// A compressed body is inflated on a carrier, never in the socket share that
// read it: while a bomb waits for a carrier, nothing of it has been inflated
// and that thread's other connections are answered. It may expand only so
// far, and what it expands to is counted before it is made.
TEST(MemoryBudgetTransportTest, ACompressedBodyInflatesOnACarrierCountedAndCapped) {
  auto app = std::make_shared<App>();
  std::atomic<bool> checked{false};
  std::atomic<bool> blocking{false};
  std::atomic<bool> release{false};
  app->post("/block", [&](Request&) {
    blocking = true;
    while (!release) std::this_thread::yield();
    return text_response("released");
  });
  RouteOptions watched;
  watched.head_check = [&checked](const Request&) {
    checked = true;
    return HeadPass{};
  };
  app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); }, watched);
  ServerSettings settings;
  settings.socket_shares = 1;  // the bomb and the refused request share one socket share
  settings.threads = 1;     // and /block holds the one carrier
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);

  // The bomb's head is checked while the carrier is free; its body comes later.
  const std::string bomb = gzip_compress(std::string(16 * kMiB, '0'));
  ASSERT_LT(bomb.size(), 64u * 1024);
  RawConnection bomber(port);
  ASSERT_TRUE(bomber.send("POST /length HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: " +
                          std::to_string(bomb.size()) + "\r\n\r\n"));
  ASSERT_TRUE(comes_true([&] { return checked.load(); }));

  RawConnection blocker(port);
  ASSERT_TRUE(blocker.send("POST /block HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nb"));
  ASSERT_TRUE(comes_true([&] { return blocking.load(); }));

  const std::size_t before = memory_budget().used(HeldFor::request_body);
  ASSERT_TRUE(bomber.send(bomb));
  ASSERT_TRUE(comes_true([&] { return memory_budget().used(HeldFor::request_body) >= before + bomb.size() / 2; }));
  // Answered by the socket share itself (no route, no carrier) after it
  // took the bomb's whole body.
  const auto refused = raw_exchange(port, "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                              std::to_string(kMiB * kMiB) + "\r\n\r\n");
  EXPECT_EQ(refused.status, 413) << refused.head;
  EXPECT_LT(memory_budget().used(HeldFor::request_body), before + kMiB) << "inflated without a carrier";
  EXPECT_TRUE(bomber.received().empty()) << bomber.received();

  release = true;
  const std::string answer = bomber.read_until("send it uncompressed");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
  EXPECT_TRUE(comes_true([] { return memory_budget().used(HeldFor::request_body) == 0; }));

  // Within the ratio the body is decoded and handed on whole.
  const std::string text(512 * 1024, 't');
  const std::string packed = gzip_compress(text);
  const auto decoded =
      raw_exchange(port, post_length("Content-Encoding: gzip\r\n", packed));
  EXPECT_EQ(decoded.status, 200) << decoded.head;
  EXPECT_EQ(decoded.body, std::to_string(text.size()));
}

// What a body inflates to counts against its key's share: past it while
// another key waits, the body is refused as busy.
TEST(MemoryBudgetTransportTest, WhatABodyInflatesToCountsAgainstItsKeysShare) {
  const SmallBudget budget(16 * kMiB, 4 * kMiB, 2 * kMiB);
  SmallBudget::others_wait({MemoryBudget::owner_of("nobody", "")});
  BodyServer target;
  // Text that compresses about twice: well within the ratio, past the share once inflated.
  std::string digits(6 * kMiB, '0');
  std::uint32_t state = 1;
  for (char& c : digits) {
    state = state * 1664525U + 1013904223U;
    c = static_cast<char>('0' + (state >> 24U) % 10);
  }
  const std::string packed = gzip_compress(digits);
  ASSERT_LT(packed.size(), 4 * kMiB);
  const auto answer =
      raw_exchange(target.port, post_length("X-Api-Key: k\r\nContent-Encoding: gzip\r\n", packed));
  EXPECT_EQ(answer.status, 503) << answer.head;
  EXPECT_NE(answer.body.find("This client key holds its whole share"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("VESK_MEMORY_KEY_SHARE_PERCENT"), std::string::npos) << answer.body;
  EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
}

// Answers count against the key and user they were made for, and a route
// that ran is always answered with its own answer, however full its caller's
// share: the work happened, and a refusal would invite the caller to repeat
// it. What bounds a caller whose clients leave their answers unread is its
// next request, refused before its route runs: one user cannot fill its key's
// share and push the key's other users out, nor one key push another out.
TEST(MemoryBudgetTransportTest, ARouteThatRanIsAnsweredAndACallerHoldingItsShareIsRefusedBeforeItsNextRoute) {
  const NoSpoolRoom in_memory;  // unread answers wait in memory
  constexpr std::size_t kBudget = 64 * kMiB;
  const SmallBudget budget(kBudget, kBudget / 2, kBudget / 4);
  // Another key, and another user of the greedy key, wait: the shares bind.
  SmallBudget::others_wait({MemoryBudget::owner_of("greedy", "someone else"), MemoryBudget::owner_of("nobody", "")});
  constexpr std::size_t kAnswer = 5 * kMiB;
  ServerSettings settings;
  settings.body_memory_bytes = 16 * kMiB;  // with no spool room, bodies too are held in memory
  BodyServer target(settings);
  std::mutex mutex;
  std::map<std::string, int> written;  // route runs (its effect: a write) by key
  target.app->post(
      "/write",
      [&](Request& r) {
        verify_stand_in(r);
        {
          const std::lock_guard lock(mutex);
          ++written[*r.headers.find("X-Api-Key")];
        }
        return text_response(std::string(kAnswer, 'w'));
      },
      keyed_route());
  // A request's own body does not count against its answer: it is let go first.
  target.app->post("/echo", [](Request& r) {
    verify_stand_in(r);
    return text_response(std::move(r.body));
  });
  const std::string body(12 * kMiB, 'e');
  const auto echoed = raw_exchange(target.port, "POST /echo HTTP/1.1\r\nHost: x\r\nX-Api-Key: echo\r\n"
                                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(echoed.status, 200) << echoed.head;
  EXPECT_EQ(echoed.body.size(), body.size());

  // Sends a write for `key`, its body once the key check asked for it (so the
  // key is known before the route starts), and reads the final status line;
  // the answer's body is never read.
  std::vector<std::unique_ptr<RawConnection>> greedy;
  const auto write_unread = [&](std::string_view key) {
    greedy.push_back(std::make_unique<RawConnection>(target.port));
    RawConnection& connection = *greedy.back();
    EXPECT_TRUE(connection.send("POST /write HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + std::string(key) +
                                "\r\nContent-Length: 1\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_FALSE(connection.read_until("100 Continue\r\n\r\n").empty());
    EXPECT_TRUE(connection.send("x"));
    const std::string all = connection.read_until("\r\n\r\nHTTP/1.1 ");
    if (all.empty() || connection.read_until("Content-Length: ").empty()) return std::string();
    return connection.received().substr(all.find("\r\n\r\nHTTP/1.1 ") + 4);
  };
  // Each user of the greedy key in turn: the first is refused once it holds
  // its part, and the second is still served until the key holds its share.
  struct Round {
    const char* key;
    const char* refused_as;
  };
  for (const Round round : {Round{"greedy:user-1", "This user of the client key"},
                            Round{"greedy:user-2", "VESK_MEMORY_KEY_SHARE_PERCENT"}}) {
    SCOPED_TRACE(round.key);
    int answered = 0;
    int refused = 0;
    for (int i = 0; i < 12; ++i) {
      const std::string head = write_unread(round.key);
      if (head.starts_with("HTTP/1.1 200 ")) {
        ++answered;
      } else {
        EXPECT_TRUE(head.starts_with("HTTP/1.1 503 ")) << head;
        EXPECT_NE(head.find("Retry-After: 1"), std::string::npos) << head;
        const std::string refusal = greedy.back()->read_until("shortly");
        EXPECT_NE(refusal.find(round.refused_as), std::string::npos) << refusal;
        ++refused;
      }
    }
    EXPECT_GT(answered, 0);
    EXPECT_GT(refused, 0);
    // Every route that ran was answered with its own answer; none refused ran.
    const std::lock_guard lock(mutex);
    EXPECT_EQ(written[round.key], answered);
  }
  // One answer past the part or share at most: the one admitted last.
  EXPECT_LE(memory_budget().used_by_user(MemoryBudget::owner_of("greedy", "user-1").user), kBudget / 4 + kAnswer);
  EXPECT_LE(memory_budget().used_by_key(MemoryBudget::key_bucket("greedy")), kBudget / 2 + kAnswer);
  EXPECT_LE(fakes::held_for_requests(), kBudget * 3 / 2);

  int served = 0;
  for (int i = 0; i < 10; ++i) {
    const auto answer = raw_exchange(target.port, "POST /write HTTP/1.1\r\nHost: x\r\nX-Api-Key: modest\r\n"
                                                  "Content-Length: 1\r\n\r\nx");
    served += answer.status == 200 && answer.body.size() == kAnswer ? 1 : 0;
  }
  EXPECT_EQ(served, 10);
}

// What a route made its answer of and kept counted for it (an SQL
// statement's rows) is held until the transport counts the answer, then let
// go: the key holds the answer once, never the rows beside it, and nothing
// once the answer is read.
TEST(MemoryBudgetTransportTest, WhatARouteKeptForItsAnswerIsLetGoOnceTheAnswerIsCounted) {
  const NoSpoolRoom in_memory;  // unread answers wait in memory
  BodyServer target;
  constexpr std::size_t kMade = 32 * kMiB;
  target.app->get("/made", [](Request& r) {
    verify_stand_in(r);
    const host::runtime::ContextScope scope(
        host::runtime::current_context().counted_under(*r.verified_owner->owner()).following(r.verified_owner));
    host::runtime::Permit rows(HeldFor::sql_result);
    rows.grow_admitted(kMade);
    host::runtime::keep_for_answer(std::move(rows));
    return text_response(std::string(kMade, 'r'));
  });
  const MemoryOwner key = MemoryBudget::owner_of("rows", "");
  auto unread = std::make_unique<RawConnection>(target.port);
  ASSERT_TRUE(unread->send("GET /made HTTP/1.1\r\nHost: x\r\nX-Api-Key: rows\r\n\r\n"));
  ASSERT_TRUE(unread->read_until("\r\n\r\n").starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(comes_true([] { return memory_budget().used(HeldFor::sql_result) == 0; }));
  EXPECT_GE(memory_budget().used_by_key(key.key), kMade);
  EXPECT_LT(memory_budget().used_by_key(key.key), kMade + kMade / 2);

  const auto read = raw_exchange(target.port, "GET /made HTTP/1.1\r\nHost: x\r\nX-Api-Key: rows\r\n\r\n");
  EXPECT_EQ(read.body.size(), kMade);
  unread.reset();
  EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
}

// A kept-alive connection waiting for its next head gives back the room its
// last request took, and a head that arrives in many reads counts against its
// address while it is read.
TEST(MemoryBudgetTransportTest, AnIdleConnectionHoldsNoRoomAndALongHeadCountsWhileRead) {
  BodyServer target;
  RawConnection connection(target.port);
  const std::string body(60 * 1024, 'p');
  ASSERT_TRUE(connection.send(post_length("", body)));
  ASSERT_FALSE(connection.read_until(std::to_string(body.size())).empty());
  EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();

  const MemoryOwner address = MemoryBudget::address_owner(address_share_key("127.0.0.1"));
  std::string long_head = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  for (int line = 0; line < 40; ++line) long_head += "X-Pad-" + std::to_string(line) + ": " + std::string(1000, 'h') + "\r\n";
  ASSERT_TRUE(connection.send(long_head));
  EXPECT_TRUE(comes_true([&] { return memory_budget().used_by_key(address.key) >= 32 * 1024; }))
      << memory_budget().used_by_key(address.key);
  ASSERT_TRUE(connection.send("\r\n"));
  ASSERT_FALSE(connection.read_until("pong").empty()) << connection.received();
  EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
}

// Each open connection counts its own memory for as long as it is open:
// against the total alone until a request on it verifies a key, then
// against that key. Idle ones give theirs back before a caller's body is
// refused for want of it: the body is served, and only as many close as its
// room needs, for a body of a verified key or of none. Those that have
// waited a while go first; those just made (their requests perhaps on
// their way) only when nothing else does: the roster counts them just made
// for an hour, however slow the machine. Each that goes, just made, long
// idle or kept alive between its caller's requests, is told to come back
// (503 with Retry-After) rather than cut: a request its peer sends as it is
// picked (as a caller told to try again after a second does) reads that
// 503, never a connection closed under it.
TEST(MemoryBudgetTransportTest, IdleConnectionsGiveTheirOwnMemoryBackBeforeABodyIsRefused) {
  struct Case {
    const char* what;
    const char* path;
    const char* key_field;
    bool just_made;
    // Each idle connection was served a request first (of the body's key,
    // if it has one), and waits for its next.
    bool kept_alive;
  };
  for (const Case& c : {Case{"a verified key's body, long idle", "/length", "X-Api-Key: k\r\n", false, false},
                        Case{"a body of no key, long idle", "/open", "", false, false},
                        Case{"a verified key's body, just made", "/length", "X-Api-Key: k\r\n", true, false},
                        Case{"a body of no key, just made", "/open", "", true, false},
                        Case{"a verified key's body, its kept-alive connections", "/length", "X-Api-Key: k\r\n",
                             false, true},
                        Case{"a body of no key, kept-alive connections of none", "/open", "", false, true}}) {
    SCOPED_TRACE(c.what);
    std::optional<vesk::testing::LongIdleAfter> young;
    if (c.just_made) young.emplace(std::chrono::hours(1));
    BodyServer target(without_timeouts());
    const std::size_t before = memory_budget().used(HeldFor::connection);
    constexpr int kIdle = 60;
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawConnection>(target.port));
    if (c.kept_alive) {
      for (const auto& connection : idle) {
        ASSERT_TRUE(connection->send(post_to(c.path, c.key_field, "x")));
        ASSERT_FALSE(connection->read_until("\r\n\r\n1").empty()) << connection->received();
        connection->clear_received();
      }
    }
    ASSERT_TRUE(comes_true([&] {
      return memory_budget().used(HeldFor::connection) >= before + kIdle * kConnectionOwnBytes;
    })) << memory_budget().used(HeldFor::connection) - before << " counted for " << kIdle << " connections";

    // A keyed request verifies its key on one of them: that connection's own
    // memory is its key's while it stays open.
    const MemoryOwner key = MemoryBudget::owner_of("own", "");
    ASSERT_TRUE(idle.back()->send(post_length("X-Api-Key: own\r\n", "x")));
    ASSERT_FALSE(idle.back()->read_until("\r\n\r\n1").empty()) << idle.back()->received();
    EXPECT_TRUE(comes_true([&] { return memory_budget().used_by_key(key.key) >= kConnectionOwnBytes; }))
        << memory_budget().used_by_key(key.key);
    idle.pop_back();

    // Waiting longer than a while only makes them longer idle.
    if (!c.just_made) std::this_thread::sleep_for(http_transport::ConnectionRoster::kLongIdle * 2);
    // Room for 100 KiB more than is held: a 150 KiB body needs some of what
    // the idle connections hold.
    const std::size_t total = memory_budget().used() + 100 * 1024;
    const SmallBudget budget(total, total, total);
    const std::string body(150 * 1024, 'b');
    const auto served = raw_exchange(target.port, post_to(c.path, c.key_field, body));
    EXPECT_EQ(served.status, 200) << served.head << served.body;
    EXPECT_EQ(served.body, std::to_string(body.size()));
    // The connections picked were closed before the body took their room;
    // their sockets close as their socket shares get to them.
    int closed = 0;
    EXPECT_TRUE(comes_true([&] {
      closed = 0;
      for (const auto& connection : idle) closed += connection->closed_by_server() ? 1 : 0;
      return closed >= 1;
    })) << "served with no idle connection closed: the budget was not full";
    EXPECT_LT(closed, kIdle - 1) << "more closed than the body's room needed";
    for (const auto& connection : idle) {
      if (!connection->closed_by_server()) continue;
      EXPECT_TRUE(connection->received().starts_with("HTTP/1.1 503 ")) << "cut: " << connection->received();
      EXPECT_NE(connection->received().find("Retry-After: "), std::string::npos) << connection->received();
      EXPECT_EQ(count_of(connection->received(), "HTTP/1.1 "), 1U) << connection->received();
    }
  }
}

using Peers = std::vector<std::unique_ptr<RawConnection>>;

// Once each of `peers` has either reached its route (which counts itself in
// `waiting`) or been answered 503: how many were.
int refused_once_settled(const Peers& peers, const std::atomic<int>& waiting) {
  int refused = 0;
  EXPECT_TRUE(comes_true([&] {
    refused = 0;
    for (const auto& peer : peers) {
      (void)peer->closed_by_server();
      refused += peer->received().starts_with("HTTP/1.1 503 ") ? 1 : 0;
    }
    return refused + waiting.load() == static_cast<int>(peers.size());
  })) << refused << " refused, " << waiting.load() << " waiting";
  return refused;
}

// A keyed route at /wait that counts itself in `waiting` and waits until
// `released` (as one waits for a pooled database connection), then answers
// its body's length; `give_back`: done with its body's text first, it gives
// it back, as a route reading its body as parsed arguments does.
void wait_keyed(BodyServer& target, std::atomic<int>& waiting, std::atomic<bool>& released, bool give_back) {
  target.app->post(
      "/wait",
      [&waiting, &released, give_back](Request& r) {
        verify_stand_in(r);
        const std::size_t size = r.body.size();
        if (give_back) r.give_back_body();
        ++waiting;
        EXPECT_TRUE(comes_true([&] { return released.load(); }));
        return text_response(std::to_string(size));
      },
      keyed_route());
}

// `count` peers, each sending a keyed POST of `body` to /wait at once.
Peers send_keyed(const BodyServer& target, int count, const std::string& body) {
  Peers peers;
  for (int i = 0; i < count; ++i) {
    peers.push_back(std::make_unique<RawConnection>(target.port));
    EXPECT_TRUE(peers.back()->send(post_to("/wait", "X-Api-Key: burst\r\n", body)));
  }
  return peers;
}

// Each of `peers` not answered 503 gets its route's answer, `answered`.
void expect_answered_unless_refused(const Peers& peers, std::string_view answered) {
  for (const auto& peer : peers) {
    if (peer->received().starts_with("HTTP/1.1 503 ")) continue;
    EXPECT_FALSE(peer->read_until(answered).empty()) << peer->received();
  }
}

// Long heads whose routes wait (as a keyed GET's route waits for a pooled
// database connection) hold their strings, counted against their address
// until their requests are done: past the budget the next long head is
// answered 503 before it is parsed, so the heads held never pass what the
// budget counts.
TEST(MemoryBudgetTransportTest, LongHeadsHeldByWaitingRoutesCountAgainstTheirAddressAndPastTheBudgetAreRefused) {
  constexpr std::size_t kBudget = kMiB;
  const SmallBudget budget(kBudget, kBudget, kBudget);
  BodyServer target(without_timeouts());
  std::atomic<int> waiting{0};
  std::atomic<bool> released{false};
  target.app->get("/wait", [&](Request&) {
    ++waiting;
    EXPECT_TRUE(comes_true([&] { return released.load(); }));
    return text_response("done");
  });
  constexpr std::size_t kHeadBytes = 40 * 1024;
  std::string head = "GET /wait HTTP/1.1\r\nHost: x\r\n";
  for (int line = 0; head.size() < kHeadBytes; ++line) {
    head += "X-Pad-" + std::to_string(line) + ": " + std::string(1000, 'h') + "\r\n";
  }
  head += "\r\n";
  constexpr int kPeers = 48;  // twice what the budget holds of their heads
  Peers peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawConnection>(target.port));
    EXPECT_TRUE(peers.back()->send(head));
  }
  const int refused = refused_once_settled(peers, waiting);
  EXPECT_GT(refused, 0);
  ASSERT_GT(waiting.load(), 0);
  // Each waiting route's head counts, but for what a usual head keeps.
  const MemoryOwner address = MemoryBudget::address_owner(address_share_key("127.0.0.1"));
  EXPECT_GE(memory_budget().used_by_key(address.key), waiting.load() * (kHeadBytes - 2 * 1024));
  EXPECT_LE(waiting.load() * kHeadBytes, kBudget + memory_budget().reserve_bytes());
  released = true;
  expect_answered_unless_refused(peers, "done");
  EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
}

// A head exactly `bytes` long: the request line, `fields` (each ending in
// CRLF), then padding fields; `ended` false leaves off its blank line, so
// the head never ends.
std::string padded_head(std::string_view request_line, std::string_view fields, std::size_t bytes, bool ended = true) {
  std::string head = std::string(request_line) + " HTTP/1.1\r\nHost: x\r\n" + std::string(fields);
  const std::size_t end = ended ? 2 : 0;
  for (int line = 0; head.size() + end < bytes; ++line) {
    const std::string name = "X-Pad-" + std::to_string(line) + ": ";
    const std::size_t left = bytes - end - head.size();
    // The last field takes what is left, and the one before leaves it enough.
    const std::size_t value = left > name.size() + 2 + 1000 + 32 ? 1000 : left - name.size() - 2;
    head += name + std::string(value, 'h') + "\r\n";
  }
  if (ended) head += "\r\n";
  return head;
}

// A head of `head_bytes` naming `key` (none when empty), with `body`, asked
// of `request_line`, and how it is answered: `status`, its answer ending in
// `answered`.
struct HeadCase {
  const char* name;
  const char* request_line;
  const char* key;
  std::size_t head_bytes;
  std::string body;
  int status;
  const char* answered;
};

// Asks `c` on one kept-alive connection, twice when it is served (the second
// head too); a refusal names `refusal_setting` when one is given, and the
// head is `head_bytes` long to the byte when `exact` asks it.
void ask_head_case(int port, const HeadCase& c, const char* refusal_setting = nullptr, bool exact = false) {
  std::string fields = *c.key != '\0' ? "X-Api-Key: " + std::string(c.key) + "\r\n" : std::string();
  if (!c.body.empty()) fields += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
  const std::string head = padded_head(c.request_line, fields, c.head_bytes);
  if (exact) {
    ASSERT_EQ(head.size(), c.head_bytes);
  }
  RawConnection connection(port);
  for (int round = 0; round < (c.status == 200 ? 2 : 1); ++round) {
    connection.clear_received();
    ASSERT_TRUE(connection.send(head + c.body));
    const std::string answer = connection.read_until(c.answered);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
    if (c.status == 503 && refusal_setting != nullptr) {
      EXPECT_NE(answer.find(refusal_setting), std::string::npos) << answer;
    }
  }
}

// How many of `peers` the server answered 503 by now, each reading what came.
int answered_503(const Peers& peers) {
  int refused = 0;
  for (const auto& peer : peers) {
    (void)peer->closed_by_server();
    refused += peer->received().starts_with("HTTP/1.1 503 ") ? 1 : 0;
  }
  return refused;
}

// The pool of callers without a verified key, `pool` bytes, filled to the
// byte by keyless peers whose heads never end: each sends a first read's
// worth and holds the room of its next read (kHeadReadBytes), so one peer
// more than the pool holds is refused.
struct FullUnverifiedPool {
  static constexpr std::size_t kHeadRead = 4 * 1024;
  Peers peers;

  // Heads are opened until the pool holds all it may and one more is
  // refused. What another connection still holds of the pool for a moment
  // (on a busy machine, a request just answered) may refuse more than one:
  // once that is given back, more heads take the room it leaves.
  FullUnverifiedPool(int port, std::size_t pool) {
    const std::string never_ending = padded_head("GET /ping", "", kHeadRead, false);
    int refused = 0;
    for (std::size_t wanted = pool / kHeadRead + 1, round = 0; wanted > 0 && round < 8; ++round) {
      for (std::size_t i = 0; i < wanted; ++i) {
        peers.push_back(std::make_unique<RawConnection>(port));
        EXPECT_TRUE(peers.back()->send(never_ending));
      }
      // Each head held whole in the pool, or refused.
      EXPECT_TRUE(comes_true([&] {
        refused = answered_503(peers);
        return fakes::unread_by_server(port) == 0 &&
               memory_budget().used_unverified() == (peers.size() - static_cast<std::size_t>(refused)) * kHeadRead;
      })) << memory_budget().used_unverified() << " held by " << peers.size() << " heads, " << refused << " refused";
      const std::size_t held = memory_budget().used_unverified();
      wanted = held < pool ? (pool - held) / kHeadRead + 1 : 0;
    }
    EXPECT_EQ(memory_budget().used_unverified(), pool);
    EXPECT_GE(refused, 1);
  }
};

// A keyed caller's head of usual size (a bearer token and a session cookie
// make 2-4 KiB) is held on the strength of the key it names until that key
// is checked, not refused because keyless callers hold all of their pool; a
// head naming no key, one whose key does not verify and one past 8 KiB are
// held to the pool's rules as before, and are refused.
TEST(MemoryBudgetTransportTest, AKeyedHeadOfUsualSizeIsServedWhileKeylessHeadsHoldTheirWholePool) {
  constexpr std::size_t kPool = 64 * 1024;
  const SmallBudget budget(4 * kMiB, 4 * kMiB, 4 * kMiB);
  memory_budget().set_limits(4 * kMiB, 4 * kMiB, 4 * kMiB, kPool);
  BodyServer target(without_timeouts());
  target.app->get(
      "/keyed",
      [](Request& r) {
        verify_stand_in(r);
        return text_response("keyed");
      },
      keyed_route());
  const FullUnverifiedPool keyless(target.port, kPool);

  constexpr const char* kRetry = "try again shortly";
  const std::vector<HeadCase> cases = {
      {"keyed, 2 KiB", "GET /keyed", "good", 2 * 1024, "", 200, "keyed"},
      {"keyed, 4 KiB", "GET /keyed", "good", 4 * 1024, "", 200, "keyed"},
      {"keyed, 8 KiB", "GET /keyed", "good", 8 * 1024, "", 200, "keyed"},
      {"keyed, 4 KiB, with a body", "POST /length", "good", 4 * 1024, std::string(300, 'b'), 200, "300"},
      {"keyless, 4 KiB", "GET /keyed", "", 4 * 1024, "", 503, kRetry},
      {"a key that does not verify, 4 KiB", "GET /keyed", "forged", 4 * 1024, "", 503, kRetry},
      {"keyed, to a route checking no key, 4 KiB", "GET /ping", "good", 4 * 1024, "", 503, kRetry},
      {"keyed, past 8 KiB", "GET /keyed", "good", 12 * 1024, "", 503, kRetry},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ask_head_case(target.port, c, "VESK_MEMORY_UNVERIFIED_PERCENT", true);
  }
  // Settled or taken back, every claim; the refused have let go of their heads.
  EXPECT_TRUE(comes_true([] { return http_transport::HeadClaim::pending_bytes() == 0; }))
      << http_transport::HeadClaim::pending_bytes();
  EXPECT_TRUE(comes_true([] { return memory_budget().used_unverified() == kPool; }))
      << memory_budget().used_unverified();
}

// Peers naming a key nobody checks, in heads that never end, hold no more
// under their claims than the pool of unverified callers may, and past that
// are held to that pool: the count never passes either bound, and once the
// peers go nothing is held.
TEST(MemoryBudgetTransportTest, HeadsNamingForgedKeysHoldNoMoreThanTheUnverifiedPoolAgain) {
  constexpr std::size_t kPool = 64 * 1024;
  constexpr std::size_t kBudget = 4 * kMiB;
  const SmallBudget budget(kBudget, kBudget, kBudget);
  memory_budget().set_limits(kBudget, kBudget, kBudget, kPool);
  BodyServer target(without_timeouts());
  const std::string never_ending =
      padded_head("GET /ping", "X-Api-Key: forged\r\n", FullUnverifiedPool::kHeadRead, false);
  {
    Peers peers;
    // Enough to fill the claims' bound, the pool, and to be refused past both.
    for (std::size_t i = 0; i < 3 * kPool / FullUnverifiedPool::kHeadRead; ++i) {
      peers.push_back(std::make_unique<RawConnection>(target.port));
      EXPECT_TRUE(peers.back()->send(never_ending));
    }
    // Every peer past the two bounds is refused; the answers reach their
    // peers in their own time, so the count is waited for with the rest.
    const int past_both = static_cast<int>(peers.size() - 2 * kPool / FullUnverifiedPool::kHeadRead);
    int refused = 0;
    EXPECT_TRUE(comes_true([&] {
      refused = answered_503(peers);
      return fakes::unread_by_server(target.port) == 0 && refused == past_both &&
             http_transport::HeadClaim::pending_bytes() + memory_budget().used_unverified() == 2 * kPool;
    })) << refused << " refused of " << past_both << ", " << http_transport::HeadClaim::pending_bytes()
        << " claimed, " << memory_budget().used_unverified() << " in the pool";
    EXPECT_EQ(http_transport::HeadClaim::pending_bytes(), kPool);
    EXPECT_EQ(memory_budget().used_unverified(), kPool);
  }
  EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
  EXPECT_EQ(http_transport::HeadClaim::pending_bytes(), 0U);
}

// Keyed bodies arriving together, each to a route that waits (as one waits
// for a pooled database connection): while they are read the budget's count
// never passes its bound, since the room each is read through is counted
// before a byte is read into it and refused as the body's own room is; and a
// route that waits holds its body's bytes, not the room they came through.
TEST(MemoryBudgetTransportTest, ABurstOfBodiesStaysWithinTheBudgetAndAWaitingRouteHoldsNoReadRoom) {
  constexpr std::size_t kBudget = 2 * kMiB;
  const SmallBudget budget(kBudget, kBudget, kBudget);
  BodyServer target(without_timeouts());
  std::atomic<int> waiting{0};
  std::atomic<bool> released{false};
  wait_keyed(target, waiting, released, false);
  std::atomic<bool> burst_over{false};
  std::atomic<std::size_t> most_counted{0};
  std::thread watcher([&] {
    while (!burst_over) {
      most_counted = std::max(most_counted.load(), fakes::held_for_requests());
      std::this_thread::yield();
    }
  });
  const std::string body(60 * 1024, 'b');
  const Peers peers = send_keyed(target, 64, body);
  // Each body either waits in its route or was refused.
  const int refused = refused_once_settled(peers, waiting);
  EXPECT_GT(refused, 0);
  ASSERT_GT(waiting.load(), 0);
  // A refused peer has its 503 before its connection has let go of the room
  // its body was read into: what the waiting routes hold is looked at once
  // those have gone.
  const std::size_t held_by_waiting = waiting.load() * (body.size() + 4 * 1024);
  EXPECT_TRUE(comes_true([&] { return memory_budget().used(HeldFor::request_body) <= held_by_waiting; }))
      << memory_budget().used(HeldFor::request_body) << " held for bodies, " << waiting.load() << " routes waiting";
  released = true;
  expect_answered_unless_refused(peers, std::to_string(body.size()));
  burst_over = true;
  watcher.join();
  EXPECT_LE(most_counted.load(), kBudget + memory_budget().reserve_bytes());
  EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
}

// Keyed bodies whose routes, done with their text, give it back and then
// wait (as an SQL route waits for a pooled database connection): each
// waiting route's stack stays counted against its key, so bodies let in on
// the room given back never bring more routes than the budget holds the
// stacks of, and once the routes return nothing is held.
TEST(MemoryBudgetTransportTest, RoutesWaitingAfterGivingBackTheirBodiesHoldTheirStacksCounted) {
  constexpr int kPeers = 96;
  // Beside what the peers' connections hold of their own.
  constexpr std::size_t kBudget = 512 * 1024 + kPeers * kConnectionOwnBytes;
  const SmallBudget budget(kBudget, kBudget, kBudget);
  BodyServer target(without_timeouts());
  std::atomic<int> waiting{0};
  std::atomic<bool> released{false};
  wait_keyed(target, waiting, released, true);
  // Bodies little larger than a stack: given back whole, they would let in
  // every peer's route.
  const std::string body(20 * 1024, 'b');
  const Peers peers = send_keyed(target, kPeers, body);  // thrice the stacks the budget holds
  const int refused = refused_once_settled(peers, waiting);
  EXPECT_GT(refused, 0);
  ASSERT_GT(waiting.load(), 0);
  EXPECT_GE(memory_budget().used(HeldFor::request_body), waiting.load() * kWaitingStackBytes);
  EXPECT_LE(waiting.load() * kWaitingStackBytes, kBudget + memory_budget().reserve_bytes());
  released = true;
  expect_answered_unless_refused(peers, std::to_string(body.size()));
  EXPECT_TRUE(comes_true([] { return fakes::held_for_requests() == 0; })) << fakes::held_for_requests();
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
    EXPECT_TRUE(connection.closed_by_server(testing::kHangGuardMs));
    writer.join();
    const std::size_t answers = count_of(connection.received(), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(count_of(connection.received(), "pong"), answers);
    EXPECT_EQ(answers, std::min<std::size_t>(1000, kRequests - answered));
    answered += answers;
  }
  EXPECT_EQ(answered, kRequests);
}

// Every route runs on a carrier, never in the socket share that read its
// request: one that computes for long, however small its body, does not hold
// up that thread's other connections.
TEST(MemoryBudgetTransportTest, ARouteThatComputesDoesNotHoldUpItsSocketThread) {
  auto app = std::make_shared<App>();
  std::atomic<bool> computing{false};
  std::atomic<bool> release{false};
  app->post("/compute", [&](Request&) {
    computing = true;
    while (!release) std::this_thread::yield();
    return text_response("done");
  });
  app->get("/ping", [](Request&) { return text_response("pong"); });
  ServerSettings settings;
  settings.socket_shares = 1;  // every connection is read in the one socket share
  settings.threads = 2;     // and one carrier is left beside the computing route
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  RawConnection computer(port);
  ASSERT_TRUE(computer.send("POST /compute HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"));
  ASSERT_TRUE(comes_true([&] { return computing.load(); }));
  RawConnection other(port);
  ASSERT_TRUE(other.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(other.read_until("pong").empty()) << "the socket share was held by the route";
  release = true;
  EXPECT_FALSE(computer.read_until("done").empty());
}

// A GET whose route is admitted against the key it names, as a keyed route's is.
void add_admitted_route(App& app) {
  app.get("/admitted", [](Request& r) {
    verify_stand_in(r);
    host::runtime::admit_work(stand_in_owner(r).value_or(MemoryOwner{}));
    return text_response("in");
  });
}

std::string keyed_get(std::string_view path, std::string_view key, std::string_view more_headers = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + std::string(key) + "\r\n" +
         std::string(more_headers) + "\r\n";
}

// Unread answers keep their room: the client's socket takes little of them.
void read_slowly(const RawConnection& connection) {
  const int small = 16 * 1024;
  ASSERT_EQ(::setsockopt(connection.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
}

// Sends the rest of a stalled body and reads its answer: the route got it whole.
void finish_body(StalledBody& body, std::size_t rest, std::size_t whole) {
  ASSERT_TRUE(body.connection->send(std::string(rest, 'a')));
  EXPECT_FALSE(body.connection->read_until("\r\n\r\n" + std::to_string(whole)).empty())
      << body.connection->received().substr(0, 300);
}

// A body's room on disk is taken at its head only as far as its key's
// share goes: one key's bodies that declared together more than the spool,
// sent a little and then trickle, hold their key's share and what the
// others sent, so another key's body is taken into the spool beside them
// and reaches its route exact. A body past its key's share takes the rest
// as it comes: once the spool is full it is refused as it grows, naming the
// spool's setting, and gives its room back, while one within the room it
// was admitted with still arrives whole.
TEST(MemoryBudgetTransportTest, ABodyHoldsItsKeysShareOfWhatItDeclaredAndOfTheRestWhatCame) {
  const SmallSpool spool_limits(8 * kMiB, 4 * kMiB, 2 * kMiB);
  BodyServer target(without_timeouts());
  target.app->post(
      "/keyed-digest",
      [](Request& r) {
        verify_stand_in(r);
        return text_response(digest_of(r.body));
      },
      keyed_route());
  // Each fits the spool; together they declare half as much again. The
  // first two take the key's share.
  constexpr std::size_t kDeclared = 2 * kMiB;
  constexpr std::size_t kSent = 256 * 1024;  // past the first piece: on disk
  std::vector<StalledBody> trickling;
  for (int i = 0; i < 6; ++i) {
    trickling.push_back(stall_body(target.port, "key-a", kDeclared, kSent));
    ASSERT_FALSE(trickling.back().refused) << "refused for what it declared: " << trickling.back().connection->received();
    ASSERT_TRUE(trickling.back().connection->send("t"));
  }
  ASSERT_TRUE(comes_true([&] {
    return memory_budget().used(HeldFor::request_body) <= trickling.size() * kStalledBodyInMemory;
  })) << memory_budget().used(HeldFor::request_body);
  const std::size_t key_a = MemoryBudget::key_bucket("key-a");
  EXPECT_LE(spool().used_by_key(key_a), 2 * kDeclared + (trickling.size() - 2) * (kSent + 1));

  std::string other(2 * kMiB, 'b');
  for (std::size_t i = 0; i < other.size(); i += 4099) other[i] = static_cast<char>('c' + i % 23);
  const auto served = raw_exchange(target.port, post_to("/keyed-digest", "X-Api-Key: key-b\r\n", other));
  EXPECT_EQ(served.status, 200) << served.head << served.body;
  EXPECT_EQ(served.body, digest_of(other));

  // Another key's work fills the spool: the rest of a body past the key's
  // share finds no room, and a body within its room comes whole.
  ASSERT_TRUE(comes_true([] { return spool().used() <= 6 * kMiB; })) << spool().used();
  const MemoryOwner filling = MemoryBudget::owner_of("key-c", "");
  const std::size_t rest_of_spool = 8 * kMiB - spool().used();
  spool().take(filling, HeldFor::request_body, rest_of_spool);
  const std::size_t rest = kDeclared - kSent - 1;
  StalledBody& past_share = trickling.back();
  (void)past_share.connection->send(std::string(rest, 'a'));
  ASSERT_TRUE(comes_true([&] {
    (void)past_share.connection->closed_by_server();  // takes in whatever answer has come
    return past_share.connection->received().starts_with("HTTP/1.1 ");
  })) << "a body past its key's share grew into a full spool";
  const std::string& answer = past_share.connection->received();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("VESK_SPOOL_MB"), std::string::npos) << answer;
  StalledBody& within_room = trickling.front();
  ASSERT_TRUE(within_room.connection->send(std::string(rest, 'a')));
  EXPECT_FALSE(within_room.connection->read_until("\r\n\r\n" + std::to_string(kDeclared)).empty())
      << within_room.connection->received().substr(0, 300);

  spool().give_back(filling, HeldFor::request_body, rest_of_spool);
  trickling.clear();
  EXPECT_TRUE(comes_true([] { return spool().used() == 0; })) << spool().used();
}

// Two keys each sending a body past its share of the spool at once, a piece
// each in turn: neither stops the other for good. Declared, the second is
// refused at its head, before any of it is sent (503 with Retry-After),
// while the first, holding its room, completes; chunked, whose lengths
// nobody knows, one completes and the other may be refused as the spool
// fills. The one refused is served when it comes back.
TEST(MemoryBudgetTransportTest, TwoKeysPastTheirSharesOfTheSpoolInTurnsNeverStopEachOther) {
  const SmallSpool spool_limits(4 * kMiB, 2 * kMiB, 2 * kMiB);
  BodyServer target(without_timeouts());
  constexpr std::size_t kBody = 3 * kMiB;  // past a key's share, within the spool
  constexpr std::size_t kPiece = 256 * 1024;
  struct Case {
    const char* what;
    bool chunked;
  };
  const Case cases[] = {{"declared", false}, {"chunked", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto head = [&](std::string_view key) {
      return "POST /length HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + std::string(key) + "\r\n" +
             (c.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                        : "Content-Length: " + std::to_string(kBody) + "\r\n") +
             "\r\n";
    };
    const auto piece = [&](char fill) {
      const std::string bytes(kPiece, fill);
      return c.chunked ? (std::stringstream() << std::hex << kPiece).str() + "\r\n" + bytes + "\r\n" : bytes;
    };
    const std::string end = c.chunked ? "0\r\n\r\n" : "";
    struct Peer {
      const char* key;
      char fill;
      std::unique_ptr<RawConnection> connection;
      std::size_t sent = 0;
      bool answered() {
        (void)connection->closed_by_server();  // takes in whatever answer has come
        return connection->received().starts_with("HTTP/1.1 ");
      }
    };
    Peer peers[] = {{"key-a", 'a', std::make_unique<RawConnection>(target.port)},
                    {"key-b", 'b', std::make_unique<RawConnection>(target.port)}};
    for (Peer& peer : peers) {
      // A declared body is admitted (its room taken) or refused before the
      // next head comes.
      const std::size_t spooled_before = spool().used();
      ASSERT_TRUE(peer.connection->send(head(peer.key)));
      ASSERT_TRUE(comes_true([&] {
        return fakes::unread_by_server(target.port) == 0 &&
               (c.chunked || spool().used() > spooled_before || peer.answered());
      }));
    }
    for (bool more = true; more;) {
      more = false;
      for (Peer& peer : peers) {
        if (peer.sent == kBody || peer.answered()) continue;
        more = true;
        (void)peer.connection->send(piece(peer.fill));  // a refused body's peer may find it closed
        peer.sent += kPiece;
        if (peer.sent == kBody) (void)peer.connection->send(end);
        // Taken and written (or refused) before the other's turn: a piece
        // on its way to disk counts in memory.
        ASSERT_TRUE(comes_true([&] {
          return fakes::unread_by_server(target.port) == 0 &&
                 memory_budget().used(HeldFor::request_body) <= 2 * kStalledBodyInMemory;
        }));
      }
    }
    std::vector<const char*> refused;
    int completed = 0;
    for (Peer& peer : peers) {
      SCOPED_TRACE(peer.key);
      ASSERT_TRUE(comes_true([&] { return peer.answered(); })) << "no answer";
      if (peer.connection->received().starts_with("HTTP/1.1 200 ")) {
        EXPECT_FALSE(peer.connection->read_until("\r\n\r\n" + std::to_string(kBody)).empty())
            << peer.connection->received().substr(0, 300);
        ++completed;
        continue;
      }
      const std::string& answer = peer.connection->received();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer.substr(0, 300);
      EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer.substr(0, 300);
      if (!c.chunked) {
        EXPECT_EQ(peer.sent, 0u) << "a declared body refused after some of it was sent";
      }
      refused.push_back(peer.key);
    }
    EXPECT_GE(completed, 1) << "both keys were refused";
    if (!c.chunked) {
      EXPECT_TRUE(peers[0].connection->received().starts_with("HTTP/1.1 200 ")) << "the first admitted";
    }
    for (const char* key : refused) {
      SCOPED_TRACE(std::string("again: ") + key);
      ASSERT_TRUE(comes_true([] { return spool().used() == 0; })) << spool().used();
      const auto again = raw_exchange(target.port, post_length("X-Api-Key: " + std::string(key) + "\r\n",
                                                               std::string(kBody, 'r')));
      EXPECT_EQ(again.status, 200) << again.head << again.body;
    }
    ASSERT_TRUE(comes_true([] { return spool().used() == 0; })) << spool().used();
  }
}

// A body's time is for a body that stalls or trickles, not for a long one
// that keeps coming: each KiB taken puts its deadline a second later, up to
// the body's time past its last bytes. A body that keeps coming is still open
// once one that stalled after it began has been cut, and is served when the
// rest comes; one that sent much and then stalled is cut by the same time
// past its last bytes, not once its KiB have run out.
TEST(MemoryBudgetTransportTest, ABodyThatKeepsComingOutlivesItsTimeAndOneThatStallsDoesNot) {
  ServerSettings settings = without_timeouts();
  settings.body_timeout_seconds = 2;
  BodyServer target(settings);
  const auto head = [](std::size_t length) {
    return "POST /length HTTP/1.1\r\nHost: x\r\nX-Api-Key: k\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  constexpr std::size_t kBody = 8 * kMiB;
  constexpr std::size_t kPiece = 1024;
  RawConnection coming(target.port);
  ASSERT_TRUE(coming.send(head(kBody) + std::string(kPiece, 'c')));
  std::size_t sent = kPiece;
  RawConnection sent_much(target.port);
  ASSERT_TRUE(sent_much.send(head(kBody) + std::string(kMiB, 'm')));
  RawConnection stalled(target.port);
  ASSERT_TRUE(stalled.send(head(kBody) + "some"));
  // A piece at a time, each once the server has had a moment to cut the
  // stalled bodies, which began after this one did: this one keeps coming
  // until both are cut, as a body judged by its pace must, since bytes sent
  // early buy no time later.
  bool stalled_cut = false;
  bool much_cut = false;
  while (!(stalled_cut && much_cut) && sent + kPiece < kBody) {
    stalled_cut = stalled_cut || stalled.closed_by_server(5);
    much_cut = much_cut || sent_much.closed_by_server(5);
    ASSERT_TRUE(coming.send(std::string(kPiece, 'c')));
    sent += kPiece;
  }
  ASSERT_TRUE(stalled_cut) << "the stalled body was never cut";
  EXPECT_TRUE(much_cut) << "a body that stalled after sending much was kept past its time";
  EXPECT_FALSE(coming.closed_by_server()) << coming.received();
  ASSERT_TRUE(coming.send(std::string(kBody - sent, 'c')));
  EXPECT_FALSE(coming.read_until("\r\n\r\n" + std::to_string(kBody)).empty()) << coming.received();
}

// A disk that fills while a body is written to it is a clear refusal (503,
// naming the spool's settings), the part written is dropped, and the route
// never sees the body; once the disk has room the same body is served.
TEST(MemoryBudgetTransportTest, ABodyMeetingAFullDiskIsBusyAndNeverReachesItsRoute) {
  BodyServer target(without_timeouts());
  std::atomic<int> ran{0};
  count_runs_at(*target.app, "/counted", ran);
  const std::string body(2 * kMiB, 'f');
  {
    const fakes::FullSpoolDisk full(kMiB / 2);
    const auto refused = raw_exchange(target.port, post_to("/counted", "", body));
    EXPECT_EQ(refused.status, 503) << refused.head << refused.body;
    EXPECT_NE(refused.head.find("Retry-After: 1\r\n"), std::string::npos) << refused.head;
    EXPECT_NE(refused.body.find("VESK_SPOOL_DIR"), std::string::npos) << refused.body;
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(comes_true([] { return spool().used() == 0; })) << spool().used();
  }
  const auto served = raw_exchange(target.port, post_to("/counted", "", body));
  EXPECT_EQ(served.status, 200) << served.head << served.body;
  EXPECT_EQ(served.body, std::to_string(body.size()));
}

// A body that has arrived whole is not refused because the budget has no
// room at that moment: it waits, holding disk and no one's memory, among the
// waiters so the others' shares bind while it waits, and its route runs once
// room is given back.
TEST(MemoryBudgetTransportTest, ABodyThatArrivedWaitsForRoomInsteadOfBeingRefused) {
  constexpr std::size_t kBudget = 8 * kMiB;
  const SmallBudget budget(kBudget, kBudget / 2, kBudget / 4);
  BodyServer target(without_timeouts());
  constexpr std::size_t kBody = 3 * kMiB;
  StalledBody arriving = stall_body(target.port, "key-a", kBody, kMiB);
  ASSERT_FALSE(arriving.refused) << arriving.connection->received();
  // While it arrives, another key's work fills the budget.
  const MemoryOwner other = MemoryBudget::owner_of("key-b", "");
  host::runtime::Permit filling(HeldFor::answer, other);
  filling.grow_admitted(kBudget - kMiB);
  ASSERT_TRUE(arriving.connection->send(std::string(kBody - kMiB, 'a')));
  ASSERT_TRUE(comes_true([&] { return memory_budget().waiters().other_key_waits(other.key); }, vesk::testing::kHangGuard))
      << "the arrived body never asked for room";
  EXPECT_FALSE(arriving.connection->received().starts_with("HTTP/1.1 ")) << arriving.connection->received();
  filling.release();
  EXPECT_FALSE(arriving.connection->read_until("\r\n\r\n" + std::to_string(kBody)).empty())
      << arriving.connection->received().substr(0, 300);
}

// Bodies that arrived are let in one after another when the budget has room
// for each body but not for what their routes then parse from them: one let
// in beside a route still parsing would leave its own route no room, and be
// answered 503 after it had arrived whole.
TEST(MemoryBudgetTransportTest, AnArrivedBodyWaitsForRoomToParseBesideARouteStillParsing) {
  constexpr std::size_t kBudget = 10 * kMiB;
  constexpr std::size_t kBody = 2 * kMiB;
  const SmallBudget budget(kBudget, kBudget, kBudget);
  BodyServer target(without_timeouts());
  // Parses what it got: holds twice the body, the first request until let go.
  // A fiber's wait: the route waits without holding its carrier.
  host::runtime::ThreadMutex mutex;
  host::runtime::Condition let_go;
  bool go = false;
  std::atomic<int> parsing{0};
  target.app->post("/parse", [&](Request& r) {
    verify_stand_in(r);
    host::runtime::Permit parsed(HeldFor::request_body);
    if (parsed.try_grow(2 * r.body.size()) != host::runtime::PermitRefusal::none) {
      return error_response(503, "no room to parse");
    }
    if (parsing.fetch_add(1) == 0) {
      std::unique_lock lock(mutex);
      let_go.wait(lock, [&] { return go; });
    }
    return text_response(std::to_string(r.body.size()));
  });
  const std::string body(kBody, 'p');
  RawConnection first(target.port);
  ASSERT_TRUE(first.send(post_to("/parse", "X-Api-Key: k\r\n", body)));
  ASSERT_TRUE(comes_true([&] { return parsing.load() == 1; }, vesk::testing::kHangGuard));
  const std::size_t refused_before = host::runtime::shedding_point(host::runtime::ShedAt::memory_total).refused();
  RawConnection second(target.port);
  ASSERT_TRUE(second.send(post_to("/parse", "X-Api-Key: k\r\n", body)));
  ASSERT_TRUE(comes_true(
      [&] {
        return parsing.load() > 1 ||
               host::runtime::shedding_point(host::runtime::ShedAt::memory_total).refused() > refused_before;
      },
      vesk::testing::kHangGuard));
  EXPECT_EQ(parsing.load(), 1) << "the second body was let in beside the first's parse";
  {
    const std::lock_guard lock(mutex);
    go = true;
  }
  let_go.notify_all();
  for (RawConnection* connection : {&first, &second}) {
    EXPECT_FALSE(connection->read_until("\r\n\r\n" + std::to_string(kBody)).empty()) << connection->received();
  }
}

// A key's bodies that stall, past the whole memory budget together, keep no
// other key out: they hold disk, not memory, so another key's large body is
// served at once, with no refusal first; and the stalled bodies are not cut
// for it, but go on to be served whole.
TEST(MemoryBudgetTransportTest, StalledBodiesOfOneKeyKeepNoOtherKeyOut) {
  const SmallBudget budget(16 * kMiB, 8 * kMiB, 4 * kMiB);
  BodyServer target(without_timeouts());
  add_admitted_route(*target.app);
  constexpr std::size_t kBody = 6 * kMiB;
  std::vector<StalledBody> hog;
  for (int i = 0; i < 4; ++i) {
    hog.push_back(stall_body(target.port, "key-a", kBody, kBody - 1));
    ASSERT_FALSE(hog.back().refused) << hog.back().connection->received();
  }
  EXPECT_TRUE(comes_true([&] { return fakes::held_for_requests() <= hog.size() * kStalledBodyInMemory; }))
      << fakes::held_for_requests();
  const std::size_t refusals = host::runtime::shedding_point(host::runtime::ShedAt::memory_key_share).refused() +
                               host::runtime::shedding_point(host::runtime::ShedAt::memory_total).refused();

  const auto light = raw_exchange(target.port, keyed_get("/admitted", "key-b"));
  EXPECT_EQ(light.status, 200) << light.head << light.body;
  const std::string wanted(6 * kMiB, 'w');
  const auto served = raw_exchange(target.port, post_length("X-Api-Key: key-b\r\n", wanted));
  EXPECT_EQ(served.status, 200) << served.head << served.body;
  EXPECT_EQ(served.body, std::to_string(wanted.size()));
  EXPECT_EQ(host::runtime::shedding_point(host::runtime::ShedAt::memory_key_share).refused() +
                host::runtime::shedding_point(host::runtime::ShedAt::memory_total).refused(),
            refusals)
      << "the other key was refused before it was served";

  for (auto& body : hog) {
    ASSERT_FALSE(body.connection->closed_by_server(0)) << body.connection->received();
    finish_body(body, 1, kBody);
  }
}

// Two users of one key: one user's stalled bodies, past the whole budget,
// keep the key's other user out neither for a body nor for a light request.
TEST(MemoryBudgetTransportTest, OneUsersStalledBodiesKeepTheKeysOtherUserNotOut) {
  const SmallBudget budget(16 * kMiB, 8 * kMiB, 4 * kMiB);
  BodyServer target(without_timeouts());
  add_admitted_route(*target.app);
  constexpr std::size_t kBody = 5 * kMiB;
  std::vector<StalledBody> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(stall_body(target.port, "platform:user-1", kBody, kBody - 1));
    ASSERT_FALSE(stalled.back().refused) << stalled.back().connection->received();
  }
  const auto light = raw_exchange(target.port, keyed_get("/admitted", "platform:user-2"));
  EXPECT_EQ(light.status, 200) << light.head << light.body;
  const std::string body(3 * kMiB, 'u');
  const auto served = raw_exchange(target.port, post_length("X-Api-Key: platform:user-2\r\n", body));
  EXPECT_EQ(served.status, 200) << served.head << served.body;
  EXPECT_EQ(served.body, std::to_string(body.size()));
  for (auto& one : stalled) finish_body(one, 1, kBody);
}

// A body trickled a byte at a time holds its connection and is served whole once it is all in;
// another key is served meanwhile.
TEST(MemoryBudgetTransportTest, ATrickledBodyArrivesWholeAndIsServed) {
  const SmallBudget budget(16 * kMiB, 8 * kMiB, 4 * kMiB);
  BodyServer target(without_timeouts());
  constexpr std::size_t kFirst = 200 * 1024;  // past the first piece: on disk already
  constexpr std::size_t kTrickled = 64;
  StalledBody body = stall_body(target.port, "key-a", kFirst + kTrickled, kFirst);
  ASSERT_FALSE(body.refused) << body.connection->received();
  for (std::size_t i = 0; i < kTrickled; ++i) {
    ASSERT_TRUE(body.connection->send("t"));
    if (i == kTrickled / 2) {
      const auto other = raw_exchange(target.port, post_length("X-Api-Key: key-b\r\n", std::string(kMiB, 'b')));
      EXPECT_EQ(other.status, 200) << other.head << other.body;
    }
  }
  EXPECT_FALSE(body.connection->read_until("\r\n\r\n" + std::to_string(kFirst + kTrickled)).empty())
      << body.connection->received().substr(0, 300);
}

// `bytes` bytes in which no two pieces are alike, nor two stretches of one.
std::string patterned(std::size_t bytes) {
  std::string body(bytes, '\0');
  std::uint32_t state = 1;
  for (char& c : body) {
    state = state * 1664525U + 1013904223U;
    c = static_cast<char>(state >> 24U);
  }
  return body;
}

// A chunked body of `body`, sent in chunks of `chunk` bytes, then `tail`
// (the last chunk and the trailers by default).
std::string chunked_post(std::string_view path, std::string_view body, std::size_t chunk,
                         std::string_view tail = "0\r\n\r\n") {
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::string_view part = body.substr(at, chunk);
    request += (std::stringstream() << std::hex << part.size()).str() + "\r\n";
    request.append(part);
    request += "\r\n";
  }
  return request + std::string(tail);
}

// A fast peer's body goes to disk a piece at a time while the next piece is
// read: its route gets every byte once and in order, whether its last bytes
// came while a piece was being written or after, and a chunked body's bound
// counts the piece being written as it counts those written.
TEST(MemoryBudgetTransportTest, ABodyReadWhileItsPiecesAreWrittenReachesItsRouteWholeAndInOrder) {
  const SmallBudget budget(64 * kMiB, 32 * kMiB, 16 * kMiB);
  ServerSettings settings = without_timeouts();
  constexpr std::size_t kLimit = 4 * kMiB;
  settings.max_body_bytes = kLimit;
  BodyServer target(settings);
  const std::string body = patterned(kLimit);
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string answer;
  };
  const std::string half(std::string_view(body).substr(0, kLimit / 2 + 12345));
  const Case cases[] = {
      {"declared, at the limit", post_to("/digest", "", body), 200, digest_of(body)},
      {"declared, not a piece's multiple", post_to("/digest", "", half), 200, digest_of(half)},
      {"chunked in one chunk, at the limit", chunked_post("/digest", body, body.size()), 200, digest_of(body)},
      {"chunked in chunks across pieces", chunked_post("/digest", body, 7 * 1024 + 3), 200, digest_of(body)},
      {"chunked, a byte past the limit", chunked_post("/digest", body, 7 * 1024 + 3, "1\r\nx\r\n0\r\n\r\n"), 413,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = raw_exchange(target.port, c.request);
    ASSERT_EQ(answer.status, c.status) << answer.head << answer.body.substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_TRUE(comes_true([] { return body_bytes_held() == 0; }, vesk::testing::kHangGuard)) << body_bytes_held();
  }
}

// A body answered and closed while a piece of it is being written (its
// framing broken, its peer gone half-way) leaves nothing held once that
// write returns: not the piece filling, not the file.
TEST(MemoryBudgetTransportTest, ABodyEndedWhileAPieceIsWrittenLeavesNothingHeld) {
  const SmallBudget budget(64 * kMiB, 32 * kMiB, 16 * kMiB);
  BodyServer target(without_timeouts());
  const std::string body(3 * kMiB, 'b');
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"broken chunk framing", chunked_post("/digest", body, 64 * 1024, "zz\r\n"), 400},
      {"a declared body its peer stops half-way",
       "POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(2 * body.size()) + "\r\n\r\n" + body,
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = raw_exchange(target.port, c.request);
    EXPECT_EQ(answer.status, c.status) << answer.head << answer.body.substr(0, 200);
    EXPECT_TRUE(comes_true([] { return body_bytes_held() == 0; }, vesk::testing::kHangGuard)) << body_bytes_held();
  }
}

// A body whose peer stops sending goes to disk as it stands, not once its
// piece fills (nor, within its first piece, once it ends): wherever it
// stopped (a piece just begun, half full, a few bytes in, inside a chunk,
// within the first piece), once the server has read what
// came it holds no read buffer and a few KiB of the body at most. Its route
// still gets every byte once and in order when the rest comes, and a peer
// that hangs up while it stalls leaves nothing held.
TEST(MemoryBudgetTransportTest, AStalledBodyGoesToDiskAsItStandsAndArrivesWholeWhenItGoesOn) {
  const SmallBudget budget(64 * kMiB, 32 * kMiB, 16 * kMiB);
  BodyServer target(without_timeouts());
  const std::string body = patterned(3 * kMiB);
  const std::string declared = post_to("/digest", "", body);
  constexpr std::size_t kChunk = 7 * 1024 + 3;  // "1c03\r\n", the bytes, "\r\n"
  const std::string chunked = chunked_post("/digest", body, kChunk);
  const std::size_t head = declared.size() - body.size();
  // One that fits in its first piece, as it stops there.
  const std::string small = patterned(60 * 1024);
  const std::string small_declared = post_to("/digest", "", small);
  const std::size_t small_head = small_declared.size() - small.size();
  // Two bytes into the size line of the 101st chunk: what came of the line
  // waits beside the body until the rest of it comes.
  const std::size_t in_a_size_line = chunked.find("\r\n\r\n") + 4 + 100 * (kChunk + 8) + 2;
  struct Case {
    const char* what;
    const std::string* request;
    std::vector<std::size_t> stops;  // where the peer stops a while, in its request's bytes
    bool hangs_up;                   // at the last stop, rather than sending the rest
    const std::string* body = nullptr;  // what it carries, when not the 3 MiB one
  };
  const Case cases[] = {
      {"declared, stopping in pieces", &declared,
       {head + 100 * 1024, head + 300 * 1024 + 7, head + 1100 * 1024 + 12345, head + 2 * kMiB}, false},
      {"declared, stopping a few bytes past a stop", &declared,
       {head + 200 * 1024, head + 200 * 1024 + 10, head + 200 * 1024 + 5000, head + 200 * 1024 + 5001}, false},
      {"chunked, stopping inside chunks and a size line", &chunked, {150 * 1024 + 1, in_a_size_line, 2 * kMiB + 5},
       false},
      {"declared, hanging up while stalled", &declared, {head + 100 * 1024, head + 500 * 1024 + 3}, true},
      {"declared within its first piece, stopping in it", &small_declared,
       {small_head + 20 * 1024 + 3, small_head + 20 * 1024 + 9, small_head + 50 * 1024}, false, &small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = memory_budget().used(HeldFor::request_body);
    auto peer = std::make_unique<RawConnection>(target.port);
    std::size_t at = 0;
    for (const std::size_t stop : c.stops) {
      ASSERT_TRUE(peer->send(std::string_view(*c.request).substr(at, stop - at)));
      at = stop;
      EXPECT_TRUE(comes_true([&] {
        return fakes::unread_by_server(target.port) == 0 &&
               memory_budget().used(HeldFor::request_body) <= before + kStalledBodyInMemory;
      })) << memory_budget().used(HeldFor::request_body) - before;
    }
    if (c.hangs_up) {
      peer.reset();
    } else {
      ASSERT_TRUE(peer->send(std::string_view(*c.request).substr(at)));
      EXPECT_FALSE(peer->read_until("\r\n\r\n" + digest_of(c.body != nullptr ? *c.body : body)).empty())
          << peer->received().substr(0, 300);
      peer.reset();
    }
    EXPECT_TRUE(comes_true([] { return body_bytes_held() == 0; }, vesk::testing::kHangGuard)) << body_bytes_held();
  }
}

// A slow steady upload is not refused once it arrived, though another key
// waits for memory all along: while it arrives it holds disk, and the memory
// its route reads it into is within its key's share.
TEST(MemoryBudgetTransportTest, SlowSteadyUploadsAreServedOnceTheyArriveWhileAnotherKeyWaits) {
  const SmallBudget budget(16 * kMiB, 8 * kMiB, 4 * kMiB);
  SmallBudget::others_wait({MemoryBudget::owner_of("key-b", "")});
  BodyServer target(without_timeouts());
  constexpr std::size_t kBody = 6 * kMiB;
  constexpr std::size_t kStep = 256 * 1024;
  std::vector<StalledBody> uploads;
  for (int i = 0; i < 4; ++i) {
    uploads.push_back(stall_body(target.port, "key-a", kBody, kStep));
    ASSERT_FALSE(uploads.back().refused) << uploads.back().connection->received();
  }
  // In turns, a step each, each step sent once the server took the last:
  // together they hold far past the key's share all along.
  for (std::size_t sent = kStep; sent + kStep < kBody; sent += kStep) {
    for (auto& upload : uploads) {
      ASSERT_TRUE(upload.connection->send(std::string(kStep, 'a')));
      ASSERT_TRUE(comes_true([&] { return fakes::unread_by_server(target.port) == 0; }));
    }
  }
  const std::size_t last = kBody - (kBody / kStep - 1) * kStep;
  for (auto& upload : uploads) finish_body(upload, last, kBody);
}

// A spool other bodies fill: a new body past its first piece is answered 503
// with Retry-After naming the spool's setting, and served once there is room.
TEST(MemoryBudgetTransportTest, ABodyFindingTheSpoolFullIsBusyNamingTheSetting) {
  const SmallSpool spool_limits(4 * kMiB, 4 * kMiB, 4 * kMiB);
  BodyServer target(without_timeouts());
  // Another key's bodies hold the whole spool.
  const MemoryOwner filling = MemoryBudget::owner_of("key-a", "");
  spool().take(filling, HeldFor::request_body, 4 * kMiB);
  const auto refused = raw_exchange(target.port, post_length("X-Api-Key: key-b\r\n", std::string(kMiB, 'b')));
  EXPECT_EQ(refused.status, 503) << refused.head << refused.body;
  EXPECT_NE(refused.head.find("Retry-After: 1\r\n"), std::string::npos) << refused.head;
  EXPECT_NE(refused.body.find("VESK_SPOOL_MB"), std::string::npos) << refused.body;
  // A body held in memory alone never touches the spool.
  const auto small = raw_exchange(target.port, post_length("X-Api-Key: key-b\r\n", std::string(1000, 's')));
  EXPECT_EQ(small.status, 200) << small.head << small.body;
  spool().give_back(filling, HeldFor::request_body, 4 * kMiB);
  ASSERT_TRUE(comes_true([] { return spool().used() == 0; }));
  const auto later = raw_exchange(target.port, post_length("X-Api-Key: key-b\r\n", std::string(kMiB, 'b')));
  EXPECT_EQ(later.status, 200) << later.head << later.body;
}

// A declared body meets one decision at its head whether or not its peer
// waits for "100 Continue". Against a spool with less room than it: 503
// with Retry-After naming the setting before any of it is sent, no "100
// Continue", its route never run. Against one with room: admitted with its
// room, so another key taking all the rest of the spool before the body
// comes never refuses it on the way.
TEST(MemoryBudgetTransportTest, ADeclaredBodyMeetsOneDecisionAtItsHeadWithOrWithoutExpect) {
  const SmallSpool spool_limits(4 * kMiB, 4 * kMiB, 4 * kMiB);
  BodyServer target(without_timeouts());
  std::atomic<int> ran{0};
  count_runs_at(*target.app, "/counted", ran);
  const MemoryOwner filling = MemoryBudget::owner_of("key-a", "");
  const std::string body(kMiB, 'b');
  for (const bool expect : {true, false}) {
    SCOPED_TRACE(expect ? "with Expect: 100-continue" : "without Expect");
    const std::string head = "POST /counted HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMiB) +
                             "\r\n" + (expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
    struct Held {
      const char* what;
      std::size_t by_another;  // of the spool's 4 MiB
    };
    for (const Held held : {Held{"a full spool", 4 * kMiB}, Held{"room for less than the body", 3 * kMiB + kMiB / 2}}) {
      SCOPED_TRACE(held.what);
      spool().take(filling, HeldFor::request_body, held.by_another);
      RawConnection refused(target.port);
      ASSERT_TRUE(refused.send(head));
      EXPECT_FALSE(refused.read_until("VESK_SPOOL_MB").empty()) << refused.received();
      EXPECT_TRUE(refused.received().starts_with("HTTP/1.1 503 ")) << refused.received();
      EXPECT_NE(refused.received().find("Retry-After: 1\r\n"), std::string::npos) << refused.received();
      EXPECT_EQ(refused.received().find("100 Continue"), std::string::npos) << refused.received();
      spool().give_back(filling, HeldFor::request_body, held.by_another);
    }

    const int ran_before = ran.load();
    RawConnection served(target.port);
    ASSERT_TRUE(served.send(head));
    if (expect) {
      EXPECT_FALSE(served.read_until("HTTP/1.1 100 Continue\r\n\r\n").empty()) << served.received();
    }
    ASSERT_TRUE(comes_true([] { return spool().used() >= kMiB; })) << "no room taken at its head";
    const std::size_t rest_of_spool = 4 * kMiB - spool().used();
    spool().take(filling, HeldFor::request_body, rest_of_spool);
    ASSERT_TRUE(served.send(body));
    EXPECT_FALSE(served.read_until("\r\n\r\n" + std::to_string(kMiB)).empty()) << served.received();
    EXPECT_EQ(ran.load(), ran_before + 1);
    spool().give_back(filling, HeldFor::request_body, rest_of_spool);
    ASSERT_TRUE(comes_true([] { return spool().used() == 0; })) << spool().used();
  }
  EXPECT_EQ(ran.load(), 2) << "a refused body's route ran";
}

// A spool directory that refuses files, or a disk that refuses writes (read
// only), is a refusal for now like a full disk: 503 with Retry-After naming
// VESK_SPOOL_DIR, the route never runs, nothing stays held, and the log
// names what the disk said, not a full spool. Once the disk takes files
// again the same body is served.
TEST(MemoryBudgetTransportTest, ASpoolDirectoryOrDiskThatRefusesFilesIsBusyNamingTheDirectory) {
  BodyServer target(without_timeouts());
  std::atomic<int> ran{0};
  count_runs_at(*target.app, "/counted", ran);
  const std::string body(2 * kMiB, 'r');
  // A regular file where the spool's directory should be: no file can be
  // made under it, whoever the server runs as.
  std::string not_a_directory = (std::filesystem::temp_directory_path() / "vesk-not-a-directory-XXXXXX").string();
  const int made = ::mkstemp(not_a_directory.data());
  ASSERT_GE(made, 0);
  ::close(made);
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>()> refusing;  // the refusing disk, while held
    std::string cause;                                 // as the log names it
  };
  const Case cases[] = {
      {"a directory where no file can be made",
       [&] { return std::make_shared<fakes::SpoolDirectory>(std::filesystem::path(not_a_directory) / "spool"); },
       std::error_code(ENOTDIR, std::generic_category()).message()},
      {"a read-only disk", [] { return std::make_shared<fakes::ReadOnlySpoolDisk>(); },
       std::error_code(EROFS, std::generic_category()).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      const host::LogCapture logs;
      const std::shared_ptr<void> refusing = c.refusing();
      const auto refused = raw_exchange(target.port, post_to("/counted", "", body));
      EXPECT_EQ(refused.status, 503) << refused.head << refused.body;
      EXPECT_NE(refused.head.find("Retry-After: 1\r\n"), std::string::npos) << refused.head;
      EXPECT_NE(refused.body.find("VESK_SPOOL_DIR"), std::string::npos) << refused.body;
      EXPECT_EQ(ran.load(), 0);
      EXPECT_TRUE(comes_true([] { return spool().used() == 0; })) << spool().used();
      EXPECT_TRUE(logs.contains(c.cause)) << c.cause;
      EXPECT_FALSE(logs.contains("Spool full"));
    }
    const auto served = raw_exchange(target.port, post_to("/counted", "", body));
    EXPECT_EQ(served.status, 200) << served.head << served.body;
    EXPECT_EQ(served.body, std::to_string(body.size()));
    ran = 0;
  }
  std::filesystem::remove(not_a_directory);
}

// One key with one user: the key's own work waiting before its user was
// verified is that key waiting and no other user of it, so the user's part
// never binds for it; and its request refused at once waits for nothing.
TEST(MemoryBudgetTransportTest, ALoneUsersPartNeverBindsForItsOwnKeysRefusal) {
  const NoSpoolRoom in_memory;  // unread answers wait in memory
  const SmallBudget budget(16 * kMiB, 8 * kMiB, 4 * kMiB);
  SmallBudget::others_wait({MemoryBudget::owner_of("solo", "")});
  ServerSettings settings;
  settings.write_timeout_seconds = 600;
  settings.body_memory_bytes = 16 * kMiB;  // with no spool room, bodies too are held in memory
  BodyServer target(settings);
  add_admitted_route(*target.app);
  constexpr std::size_t kAnswer = 5 * kMiB;
  target.app->get("/answer", [](Request& r) {
    verify_stand_in(r);
    return text_response(std::string(kAnswer, 'a'));
  });
  std::vector<std::unique_ptr<RawConnection>> unread;
  for (int i = 0; i < 2; ++i) {
    unread.push_back(std::make_unique<RawConnection>(target.port));
    read_slowly(*unread.back());
    ASSERT_TRUE(unread.back()->send(keyed_get("/answer", "solo:only-user")));
  }
  const MemoryOwner user = MemoryBudget::owner_of("solo", "only-user");
  ASSERT_TRUE(vesk::testing::comes_true([&] { return memory_budget().used_by_user(user.user) >= 2 * kAnswer; }));

  const auto refused = raw_exchange(target.port, post_length("X-Api-Key: solo\r\n", std::string(8 * kMiB, 'b')));
  ASSERT_EQ(refused.status, 503) << refused.head;
  EXPECT_NE(refused.body.find("VESK_MEMORY_BUDGET_MB"), std::string::npos) << refused.body;

  const auto next = raw_exchange(target.port, keyed_get("/admitted", "solo:only-user"));
  EXPECT_EQ(next.status, 200) << next.head << next.body;
}

// Callers without a key waiting for room wait in their own pool: a lone
// verified key whose bodies fill the spool is not made to give way to them
// (nor to those refused at once), and its bodies and next requests are
// served.
TEST(MemoryBudgetTransportTest, KeylessCallersRefusedBesideALoneKeyNeverMakeItsShareBind) {
  const SmallSpool spool_limits(16 * kMiB, 8 * kMiB, 4 * kMiB, 4 * kMiB);
  SmallSpool::others_wait({MemoryBudget::address_owner("192.0.2.7")});
  BodyServer target(without_timeouts());
  constexpr std::size_t kBody = 5 * kMiB;
  constexpr std::size_t kLastPart = 64 * 1024;  // all but this on disk: together near the whole spool
  std::vector<StalledBody> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.push_back(stall_body(target.port, "lone-key", kBody, kBody - kLastPart));
    ASSERT_FALSE(uploads.back().refused) << uploads.back().connection->received();
  }
  for (int i = 0; i < 3; ++i) {
    const auto keyless = raw_exchange(target.port, post_to("/open", "", std::string(3 * kMiB, 'k')));
    EXPECT_EQ(keyless.status, 503) << keyless.head;
    EXPECT_NE(keyless.body.find("VESK_SPOOL_MB"), std::string::npos) << keyless.body;
  }
  const auto next = raw_exchange(target.port, post_length("X-Api-Key: lone-key\r\n", std::string(100 * 1024, 'n')));
  EXPECT_EQ(next.status, 200) << next.head << next.body;
  for (auto& upload : uploads) finish_body(upload, kLastPart, kBody);
}

// Stands in for the key check as the transport meets it: a key beginning
// "real-" verifies and is remembered as verified, as the key check
// remembers what it verifies; any other name is one nobody issued.
HeadPass remembering_check(const Request& request) {
  const std::string* key = request.headers.find("X-Api-Key");
  if (key == nullptr || !key->starts_with("real-")) return {};
  host::runtime::remember_verified_key(*key);
  return HeadPass{.memory_owner = MemoryBudget::owner_of(*key, {})};
}

// /checked, whose key is checked on its head when the transport asks, and
// by its route (as an endpoint checks a head the transport did not): it
// answers "checked", or a body's length.
void serve_checked(BodyServer& target) {
  RouteOptions options;
  options.head_check = remembering_check;
  target.app->get(
      "/checked",
      [](Request& r) {
        (void)remembering_check(r);
        return text_response("checked");
      },
      options);
  target.app->post(
      "/checked",
      [](Request& r) {
        (void)remembering_check(r);
        return text_response(std::to_string(r.body.size()));
      },
      options);
}

// What the claims on keys verified lately hold.
std::size_t held_on_verified_keys() {
  return http_transport::HeadClaim::pending_bytes() - http_transport::HeadClaim::unproven_bytes();
}

// `count` peers whose heads name a key each of its own, as forged ones
// picked at random would, and never end: each holds its next read's room.
Peers never_ending_forged_heads(int port, std::size_t count) {
  Peers peers;
  for (std::size_t i = 0; i < count; ++i) {
    peers.push_back(std::make_unique<RawConnection>(port));
    const std::string fields = "X-Api-Key: vk_" + std::to_string(i) + "\r\n";
    EXPECT_TRUE(peers.back()->send(padded_head("GET /checked", fields, FullUnverifiedPool::kHeadRead, false)));
  }
  return peers;
}

// Keyless heads hold their whole pool and heads naming keys nobody issued,
// never ending, all that the claims on such names may hold: a key verified
// lately still has its heads of usual size held on its own share, several at
// once and kept alive, and served. A key not verified yet, a name nobody
// issued and a head past 8 KiB are held to the full bounds, and refused.
TEST(MemoryBudgetTransportTest, HeadsNamingKeysNobodyIssuedNeverTakeTheRoomOfAVerifiedKeysHeads) {
  constexpr std::size_t kPool = 64 * 1024;
  constexpr std::size_t kHeadRead = FullUnverifiedPool::kHeadRead;
  const SmallBudget budget(4 * kMiB, 4 * kMiB, 4 * kMiB);
  memory_budget().set_limits(4 * kMiB, 4 * kMiB, 4 * kMiB, kPool);
  BodyServer target(without_timeouts());
  serve_checked(target);
  const FullUnverifiedPool keyless(target.port, kPool);
  // Twice what their claims may hold: the rest are refused.
  Peers forged = never_ending_forged_heads(target.port, 2 * kPool / kHeadRead);
  int refused = 0;
  ASSERT_TRUE(comes_true([&] {
    refused = answered_503(forged);
    return fakes::unread_by_server(target.port) == 0 && refused == static_cast<int>(kPool / kHeadRead) &&
           http_transport::HeadClaim::unproven_bytes() == kPool;
  })) << refused << " refused, " << http_transport::HeadClaim::unproven_bytes() << " claimed";

  // Before its key was ever verified, a long head waits where any name's does: full.
  const std::string real_head = padded_head("GET /checked", "X-Api-Key: real-a\r\n", 4 * 1024);
  const auto unknown = raw_exchange(target.port, real_head);
  EXPECT_EQ(unknown.status, 503) << unknown.head;
  // A short head needs no room past what every connection keeps: verified, and remembered.
  const auto first = raw_exchange(target.port, "GET /checked HTTP/1.1\r\nHost: x\r\nX-Api-Key: real-a\r\n\r\n");
  ASSERT_EQ(first.status, 200) << first.head << first.body;

  constexpr const char* kRetry = "try again shortly";
  const std::vector<HeadCase> cases = {
      {"verified, 2 KiB", "GET /checked", "real-a", 2 * 1024, "", 200, "checked"},
      {"verified, 4 KiB", "GET /checked", "real-a", 4 * 1024, "", 200, "checked"},
      {"verified, 8 KiB", "GET /checked", "real-a", 8 * 1024, "", 200, "checked"},
      {"verified, 4 KiB, with a body", "POST /checked", "real-a", 4 * 1024, std::string(300, 'b'), 200, "300"},
      {"verified, past 8 KiB", "GET /checked", "real-a", 12 * 1024, "", 503, kRetry},
      {"a name nobody issued, 4 KiB", "GET /checked", "vk_another", 4 * 1024, "", 503, kRetry},
      {"a key not verified yet, 4 KiB", "GET /checked", "real-b", 4 * 1024, "", 503, kRetry},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    ask_head_case(target.port, c);
  }

  // Several at once, each held on the key's share while the rest of its
  // head is awaited: all but its blank line came, a first read's worth.
  constexpr std::size_t kAtOnce = 8;
  const std::string held_head = padded_head("GET /checked", "X-Api-Key: real-a\r\n", kHeadRead + 2);
  Peers real;
  for (std::size_t i = 0; i < kAtOnce; ++i) {
    real.push_back(std::make_unique<RawConnection>(target.port));
    ASSERT_TRUE(real.back()->send(std::string_view(held_head).substr(0, kHeadRead)));
  }
  EXPECT_TRUE(comes_true([] { return held_on_verified_keys() == kAtOnce * kHeadRead; })) << held_on_verified_keys();
  EXPECT_EQ(http_transport::HeadClaim::unproven_bytes(), kPool);
  EXPECT_EQ(memory_budget().used_unverified(), kPool);
  for (const auto& peer : real) ASSERT_TRUE(peer->send("\r\n"));
  for (const auto& peer : real) EXPECT_FALSE(peer->read_until("checked").empty()) << peer->received();

  forged.clear();
  EXPECT_TRUE(comes_true([] { return http_transport::HeadClaim::pending_bytes() == 0; }))
      << http_transport::HeadClaim::pending_bytes();
}

// The check of client keys alone the transport asks (App::key_check), taking
// keys as remembering_check does: a name beginning "real-" verifies. It
// counts what it was asked, by name, and while `held` is set waits, as a
// store slow to answer would (a fiber's wait: its carrier serves others).
struct CountedKeyCheck {
  host::runtime::ThreadMutex mutex;
  std::map<std::string, int> asked VESK_GUARDED_BY(mutex);
  std::atomic<bool> held{false};
  std::atomic<int> waiting{0};

  int times_asked(const std::string& key) {
    std::lock_guard lock(mutex);
    return asked[key];
  }
  int names_asked(std::string_view prefix) {
    std::lock_guard lock(mutex);
    int names = 0;
    for (const auto& [key, times] : asked) names += key.starts_with(prefix) ? 1 : 0;
    return names;
  }
};

std::shared_ptr<CountedKeyCheck> check_keys_counted(App& app) {
  auto counted = std::make_shared<CountedKeyCheck>();
  app.check_keys_with([counted](std::string_view key) {
    {
      std::lock_guard lock(counted->mutex);
      ++counted->asked[std::string(key)];
    }
    ++counted->waiting;
    while (counted->held.load()) host::runtime::sleep_for(std::chrono::milliseconds(1));
    --counted->waiting;
    return key.starts_with("real-");
  });
  return counted;
}

// Keyless heads holding their whole pool, and heads naming keys nobody
// issued, never ending, all the claims on such names may hold, as before
// the key check knew any key of this server.
struct FullClaims {
  static constexpr std::size_t kPool = 64 * 1024;
  FullUnverifiedPool keyless;
  Peers forged;

  explicit FullClaims(int port)
      : keyless(port, kPool), forged(never_ending_forged_heads(port, 2 * kPool / FullUnverifiedPool::kHeadRead)) {
    int refused = 0;
    EXPECT_TRUE(comes_true([&] {
      refused = answered_503(forged);
      return fakes::unread_by_server(port) == 0 &&
             refused == static_cast<int>(kPool / FullUnverifiedPool::kHeadRead) &&
             http_transport::HeadClaim::unproven_bytes() == kPool;
    })) << refused << " refused, " << http_transport::HeadClaim::unproven_bytes() << " claimed";
  }
};

// A server of a small budget whose key check counts what it is asked, its
// room for heads taken up as FullClaims leaves it.
struct ColdKeyServer {
  ColdKeyServer() : budget(4 * kMiB, 4 * kMiB, 4 * kMiB), target(limits_then(without_timeouts())) {
    serve_checked(target);
    check = check_keys_counted(*target.app);
    full.emplace(target.port);
  }
  // The pool of callers no check verified is FullClaims::kPool: set before the server is made.
  static ServerSettings limits_then(ServerSettings settings) {
    memory_budget().set_limits(4 * kMiB, 4 * kMiB, 4 * kMiB, FullClaims::kPool);
    return settings;
  }

  const SmallBudget budget;
  BodyServer target;
  std::shared_ptr<CountedKeyCheck> check;
  std::optional<FullClaims> full;
};

// With no room left for heads, a key no check verified yet in this process
// (after a restart, or of a platform that was quiet) is checked as soon as
// its heads meet that, once however many come at once, and they are held on
// its share and served; a name nobody issued is checked too, refused, never
// held as a real key, and not looked up again while its refusal is kept.
TEST(MemoryBudgetTransportTest, AKeyNotVerifiedYetIsCheckedOnceWhenItsHeadsFindNoRoomAndTheyAreServed) {
  ColdKeyServer cold;
  BodyServer& target = cold.target;
  const auto& check = cold.check;
  FullClaims& full = *cold.full;
  EXPECT_FALSE(host::runtime::verified_lately("vk_0"));

  // Whole at once, 2 and 4 KiB: each needs room past what every connection keeps.
  constexpr int kAtOnce = 8;
  Peers real;
  for (int i = 0; i < kAtOnce; ++i) {
    real.push_back(std::make_unique<RawConnection>(target.port));
    ASSERT_TRUE(real.back()->send(
        padded_head("GET /checked", "X-Api-Key: real-cold\r\n", static_cast<std::size_t>(i % 2 + 1) * 2 * 1024)));
  }
  for (const auto& peer : real) {
    EXPECT_TRUE(peer->read_until("checked").starts_with("HTTP/1.1 200 ")) << peer->received();
  }
  EXPECT_EQ(check->times_asked("real-cold"), 1);
  EXPECT_TRUE(host::runtime::verified_lately("real-cold"));

  for (int round = 0; round < 2; ++round) {
    const auto answer = raw_exchange(target.port, padded_head("GET /checked", "X-Api-Key: vk_another\r\n", 4 * 1024));
    EXPECT_EQ(answer.status, 503) << answer.head;
  }
  EXPECT_EQ(check->times_asked("vk_another"), 1);
  EXPECT_FALSE(host::runtime::verified_lately("vk_another"));
  EXPECT_EQ(http_transport::HeadClaim::unproven_bytes(), FullClaims::kPool);

  full.forged.clear();
  EXPECT_TRUE(comes_true([] { return http_transport::HeadClaim::pending_bytes() == 0; }))
      << http_transport::HeadClaim::pending_bytes();
}

// However many names nobody issued come, at most KeyLookups::kAtOnce are
// checked at once: heads naming more, past that, are refused unchecked, at
// once; those whose check is under way wait for it, and are answered once
// it is in.
TEST(MemoryBudgetTransportTest, NamesNobodyIssuedAreCheckedSoManyAtOnceAtMost) {
  ColdKeyServer cold;
  BodyServer& target = cold.target;
  const auto& check = cold.check;

  constexpr int kAtOnce = static_cast<int>(http_transport::KeyLookups::kAtOnce);
  constexpr int kPast = 4;
  check->held = true;
  Peers waiting;
  for (int i = 0; i < kAtOnce + kPast; ++i) {
    waiting.push_back(std::make_unique<RawConnection>(target.port));
    const std::string fields = "X-Api-Key: vk_waits_" + std::to_string(i) + "\r\n";
    ASSERT_TRUE(waiting.back()->send(padded_head("GET /checked", fields, 4 * 1024)));
  }
  int refused = 0;
  EXPECT_TRUE(comes_true([&] {
    refused = answered_503(waiting);
    return check->waiting.load() == kAtOnce && refused == kPast;
  })) << check->waiting.load() << " checks waiting, " << refused << " refused";
  check->held = false;
  EXPECT_TRUE(comes_true([&] { return answered_503(waiting) == kAtOnce + kPast; })) << answered_503(waiting);
  EXPECT_EQ(check->names_asked("vk_waits_"), kAtOnce);
}

// What checks verified before a server was made (for a server before it,
// against another store of clients perhaps) holds none of its heads on a
// key's share: only its own checks do.
TEST(MemoryBudgetTransportTest, AServerHoldsNoHeadOnTheStrengthOfAKeyVerifiedBeforeItWasMade) {
  host::runtime::remember_verified_key("real-before");
  const BodyServer target;
  EXPECT_FALSE(host::runtime::verified_lately("real-before"));
}

// Heads held on a verified key's share are held as its work is: together
// never past the budget and its reserve; past that, each goes its address's
// way, full, and is refused.
TEST(MemoryBudgetTransportTest, HeadsHeldOnAVerifiedKeysShareNeverPassTheBudget) {
  constexpr std::size_t kPool = 64 * 1024;
  constexpr std::size_t kHeadRead = FullUnverifiedPool::kHeadRead;
  const SmallBudget budget(4 * kMiB, 4 * kMiB, 4 * kMiB);
  memory_budget().set_limits(4 * kMiB, 4 * kMiB, 4 * kMiB, kPool);
  BodyServer target(without_timeouts());
  serve_checked(target);
  // Each served once first, so that what the connections hold of their own
  // is counted before the budget is set just past it.
  constexpr int kPeers = 64;
  Peers peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<RawConnection>(target.port));
    ASSERT_TRUE(peers.back()->send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_FALSE(peers.back()->read_until("pong").empty()) << peers.back()->received();
    peers.back()->clear_received();
  }
  const FullUnverifiedPool keyless(target.port, kPool);
  ASSERT_EQ(raw_exchange(target.port, "GET /checked HTTP/1.1\r\nHost: x\r\nX-Api-Key: real-c\r\n\r\n").status, 200);
  // What is held once the server is done with the requests just answered
  // (on a busy machine, a moment after their answers came): the keyless
  // heads' pool, and what each connection left open holds of its own.
  const std::size_t settled = kPool + (kPeers + kPool / kHeadRead) * kConnectionOwnBytes;
  ASSERT_TRUE(comes_true([&] { return memory_budget().used() == settled; }))
      << memory_budget().used() << " held, " << settled << " once settled";
  // Room for a quarter of their heads' claims.
  const std::size_t total = settled + kPeers / 4 * kHeadRead;
  memory_budget().set_limits(total, total, total, kPool);
  const std::string head = padded_head("GET /checked", "X-Api-Key: real-c\r\n", kHeadRead, false);
  // A peer still waiting for its request when another's head lacks room
  // may be closed to make it (it brought nothing yet): closed unanswered.
  for (const auto& peer : peers) (void)peer->send(head);
  int refused = 0;
  int made_room = 0;
  ASSERT_TRUE(comes_true([&] {
    refused = answered_503(peers);
    made_room = 0;
    for (const auto& peer : peers) made_room += peer->closed_by_server() && peer->received().empty() ? 1 : 0;
    return fakes::unread_by_server(target.port) == 0 &&
           refused + made_room + static_cast<int>(held_on_verified_keys() / kHeadRead) == kPeers;
  })) << refused << " refused, " << made_room << " closed to make room, " << held_on_verified_keys() << " held";
  EXPECT_GE(held_on_verified_keys(), kPeers / 4 * kHeadRead);
  EXPECT_GT(refused, 0);
  // Claims held past the budget would stay; the refusals' answers go.
  EXPECT_TRUE(comes_true([&] { return memory_budget().used() <= total + memory_budget().reserve_bytes(); }))
      << memory_budget().used() << " held of " << total << " and a reserve of " << memory_budget().reserve_bytes();
  peers.clear();
  EXPECT_TRUE(comes_true([] { return http_transport::HeadClaim::pending_bytes() == 0; }))
      << http_transport::HeadClaim::pending_bytes();
}

// A head naming a key verified lately whose address had room when looked at,
// but none by the time its bytes were taken (others of the pool took it
// meanwhile), is held on its key's share and served, never refused for its
// address: here another address's work fills the pool and empties it again
// as fast as it can while the heads come.
TEST(MemoryBudgetTransportTest, AVerifiedKeysHeadWhoseAddressLostItsRoomMeanwhileIsHeldOnItsKeysShare) {
  constexpr std::size_t kPool = 64 * 1024;
  const SmallBudget budget(4 * kMiB, 4 * kMiB, 4 * kMiB);
  memory_budget().set_limits(4 * kMiB, 4 * kMiB, 4 * kMiB, kPool);
  BodyServer target(without_timeouts());
  serve_checked(target);
  ASSERT_EQ(raw_exchange(target.port, "GET /checked HTTP/1.1\r\nHost: x\r\nX-Api-Key: real-e\r\n\r\n").status, 200);
  std::atomic<bool> done{false};
  std::thread other_address([&done] {
    host::runtime::Permit filling(HeldFor::request_body, MemoryBudget::address_owner("10.9.9.9"));
    while (!done.load(std::memory_order_relaxed)) {
      filling.grow_admitted(kPool);
      filling.release();
    }
  });
  const std::string head = padded_head("GET /checked", "X-Api-Key: real-e\r\n", 2 * 1024);
  int refused = 0;
  std::string refusal;
  for (int i = 0; i < 300; ++i) {
    const auto answer = raw_exchange(target.port, head);
    if (answer.status != 200) {
      ++refused;
      refusal = answer.head + answer.body;
    }
  }
  done = true;
  other_address.join();
  EXPECT_EQ(refused, 0) << refusal;
}

// The request's time, long for one test: a refusal that comes before the
// test lets go of what others hold came at once, not at its end.
class LongRequestTime {
 public:
  LongRequestTime() {
    host::runtime::WorkLimits limits = saved_;
    limits.request_timeout = std::chrono::hours(1);
    host::runtime::set_work_limits(limits);
  }
  ~LongRequestTime() { host::runtime::set_work_limits(saved_); }
  LongRequestTime(const LongRequestTime&) = delete;
  LongRequestTime& operator=(const LongRequestTime&) = delete;

 private:
  host::runtime::WorkLimits saved_ = host::runtime::work_limits();
};

// A keyed route at /parse that parses its body as a JSON text of long
// strings parses: its values take about its text again, counted beside the
// text the transport lent it (CountedGrowth, as the endpoints count theirs),
// and it says so at its head, as they do (RouteOptions::parses_body).
void parse_keyed(BodyServer& target) {
  RouteOptions parses = keyed_route();
  parses.parses_body = true;
  target.app->post(
      "/parse",
      [](Request& r) {
        verify_stand_in(r);
        host::runtime::Permit parsed(HeldFor::parsed_value);
        host::runtime::CountedGrowth growth(parsed, r.body_room);
        try {
          growth.admit(r.body.size());
        } catch (const host::runtime::WorkRefused& refused) {
          return stop_answer(refused).to_response();
        }
        return text_response(std::to_string(r.body.size()));
      },
      parses);
}

// One key alone, its body read back from disk and parsed beside its text.
// What can never fit, whatever others hold (the body and its parse past the
// budget), is 413 at once naming the setting; what fits once others are done
// is 503 with Retry-After, at once: every refusal comes while the test still
// holds what others hold, with an hour of request time to wait in. What open
// connections hold of their own is weighed once against a body, never again
// as room its parse is denied.
TEST(MemoryBudgetTransportTest, ABodyAndItsParsePastTheBudgetAre413AtOnceAndWhatFitsOnceOthersAreDone503) {
  constexpr std::size_t kBudget = 8 * kMiB;
  const LongRequestTime long_time;
  BodyServer target(without_timeouts());
  parse_keyed(target);
  struct Case {
    const char* what;
    std::size_t connections;  // held by connections of their own, stood in for
    std::size_t work;         // held by another key's work
    std::size_t body;
    int status;
  };
  const Case cases[] = {
      {"body and parse within the budget", 0, 0, 7 * kMiB / 2, 200},
      {"body and parse past the budget", 0, 0, 9 * kMiB / 2, 413},
      {"body and parse within what connections leave", 4 * kMiB, 0, 3 * kMiB / 2, 200},
      {"body and parse past what connections leave", 3 * kMiB, 0, 3 * kMiB, 503},
      {"body past what other work leaves", 0, 5 * kMiB, 7 * kMiB / 2, 503},
  };
  ASSERT_TRUE(fakes::no_connection_open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t bound = memory_budget().used() + kBudget;
    const SmallBudget budget(bound, bound, bound);
    host::runtime::Permit connections(HeldFor::connection, {});
    connections.grow_admitted(c.connections);
    host::runtime::Permit work(HeldFor::answer, MemoryBudget::owner_of("other", ""));
    work.grow_admitted(c.work);
    const auto answer = raw_exchange(target.port, post_to("/parse", "X-Api-Key: k\r\n", std::string(c.body, 'j')));
    EXPECT_EQ(answer.status, c.status) << answer.head << answer.body;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, std::to_string(c.body));
      continue;
    }
    EXPECT_NE(answer.body.find("VESK_MEMORY_BUDGET_MB"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.head.find("Retry-After") != std::string::npos, c.status == 503) << answer.head;
  }
}

}  // namespace
}  // namespace vesk::web

namespace vesk::web {
namespace {

// A chunked POST of `body` in pieces of `piece` bytes.
std::string chunked_post(std::string_view path, std::string_view headers, std::string_view body, std::size_t piece) {
  std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers) +
                        "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view part = body.substr(at, piece);
    request += (std::stringstream() << std::hex << part.size()).str() + "\r\n" + std::string(part) + "\r\n";
  }
  return request + "0\r\n\r\n";
}

// A server with the keyed routes /length and /parse, bodies up to `largest`
// bytes, an hour of request time, and a memory budget of `budget` bytes
// beyond what is held once no connection is open, of which a key's share is
// `key_share_percent` of it.
struct BudgetedServer {
  LongRequestTime long_time;
  BodyServer target;
  std::optional<SmallBudget> budget;

  BudgetedServer(std::size_t budget_bytes, std::size_t largest, std::size_t key_share_percent = 100)
      : target(settings_for(largest)) {
    parse_keyed(target);
    EXPECT_TRUE(fakes::no_connection_open());
    const std::size_t bound = memory_budget().used() + budget_bytes;
    budget.emplace(bound, bound * key_share_percent / 100, bound * key_share_percent / 100);
  }

  static ServerSettings settings_for(std::size_t largest) {
    ServerSettings settings = without_timeouts();
    settings.max_body_bytes = largest;
    return settings;
  }
};

// One key alone on a server with no other connection open: a body, or a
// body and its parse, is 413 when it can never fit and served otherwise, at
// every size across the edges where what its own connection holds and what
// its own pieces hold would otherwise be counted against it: just under the
// budget (a body) and just under half of it (a body its parse doubles),
// declared or chunked.
TEST(MemoryBudgetTransportTest, ABodyAtTheBudgetsEdgesIsServedOr413NeverBusy) {
  constexpr std::size_t kBudget = 4 * kMiB;
  const BudgetedServer server(kBudget, 2 * kBudget);
  const BodyServer& target = server.target;
  struct Case {
    const char* path;
    std::size_t edge;  // past it, never fits
    bool chunked;
  };
  const Case cases[] = {
      {"/length", kBudget, false},
      {"/length", kBudget, true},
      {"/parse", kBudget / 2, false},
      {"/parse", kBudget / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.chunked ? " chunked" : " declared"));
    std::map<int, std::size_t> statuses;
    for (std::size_t below = 16'000; below > 0; below -= std::min<std::size_t>(below, 97)) {
      for (const std::size_t size : {c.edge - below, c.edge + below}) {
        ASSERT_TRUE(fakes::no_connection_open());
        const std::string body(size, 'j');
        const auto answer = raw_exchange(target.port, c.chunked ? chunked_post(c.path, "X-Api-Key: k\r\n", body, 64 * 1024)
                                                                : post_to(c.path, "X-Api-Key: k\r\n", body));
        ++statuses[answer.status];
        if (answer.status == 200) {
          EXPECT_EQ(answer.body, std::to_string(size));
        }
        EXPECT_TRUE(answer.status == 200 || answer.status == 413) << size << ": " << answer.head << answer.body;
        if (size > c.edge) {
          EXPECT_EQ(answer.status, 413) << size;
        }
      }
    }
    EXPECT_GT(statuses[200], 0u);
  }
}

// A chunked body, whose length nobody knows, is 413 as soon as what came of
// it can never fit, before its end: its sender is not told to come back and
// send it all again.
TEST(MemoryBudgetTransportTest, AChunkedBodyPastWhatCanEverFitIs413BeforeItsEnd) {
  constexpr std::size_t kBudget = 4 * kMiB;
  constexpr std::size_t kLargest = 8 * kBudget;
  const BudgetedServer server(kBudget, kLargest);
  const BodyServer& target = server.target;
  RawConnection connection(target.port);
  ASSERT_TRUE(connection.send("POST /length HTTP/1.1\r\nHost: x\r\nX-Api-Key: k\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string piece(64 * 1024, 'c');
  const std::string chunk = (std::stringstream() << std::hex << piece.size()).str() + "\r\n" + piece + "\r\n";
  // Never its last chunk, and less than its limit: only what can never fit ends it.
  for (std::size_t sent = 0; sent + piece.size() < kLargest && connection.received().empty();
       sent += piece.size()) {
    if (!connection.send(chunk)) break;
    (void)connection.closed_by_server();
  }
  (void)connection.read_until("\r\n\r\n");
  EXPECT_TRUE(connection.received().starts_with("HTTP/1.1 413")) << connection.received();
  EXPECT_NE(connection.received().find("VESK_MEMORY_BUDGET_MB"), std::string::npos) << connection.received();
}

}  // namespace
}  // namespace vesk::web

namespace vesk::web {
namespace {

// Whether a body can ever fit is told from fixed bounds alone, before any
// share, wait or connection closed for it: a body its route parses beside
// its text, which with a parse its size passes the budget, is 413 at once
// however busy the server is, beside another key's bodies held by their
// routes and beside idle connections alike, declared at its head or chunked
// as soon as what came of it passes that, and no idle connection is closed
// for it. What can fit once others are done (the same body to a route
// that takes it as bytes, a smaller one to the parsing route) is 503 as
// before. Every answer comes with an hour of request time to wait in.
TEST(MemoryBudgetTransportTest, ABodyThatCanNeverFitBesideItsParseIs413HoweverBusyTheServerIs) {
  constexpr std::size_t kBudget = 4 * kMiB;
  struct Case {
    const char* what;
    std::size_t other_key_holds;  // a body another key's route holds as it waits
    int idle;                     // connections waiting for a request
    const char* path;
    bool chunked;
    std::size_t body;
    int status;
  };
  // Past half the budget, a body and a parse its size never fit. Beside what
  // the other key holds, or the idle connections' own memory, the declared
  // ones fit only once those are gone; the chunked ones come on past where
  // what those hold would refuse them.
  const Case cases[] = {
      {"declared, beside another key's body", 5 * kMiB / 2, 0, "/parse", false, 5 * kMiB / 2, 413},
      {"chunked, beside another key's body", kMiB, 0, "/parse", true, 6 * kMiB, 413},
      {"declared, beside idle connections", 0, 300, "/parse", false, 5 * kMiB / 2, 413},
      {"chunked, beside idle connections", 0, 100, "/parse", true, 6 * kMiB, 413},
      {"declared, fitting beside its parse once the other key is done", 5 * kMiB / 2, 0, "/parse", false,
       7 * kMiB / 4, 503},
      {"declared, to a route taking it as bytes", 5 * kMiB / 2, 0, "/length", false, 5 * kMiB / 2, 503},
  };
  BudgetedServer server(kBudget, 4 * kBudget);
  BodyServer& target = server.target;
  std::atomic<int> waiting{0};
  std::atomic<bool> released{false};
  wait_keyed(target, waiting, released, false);
  const std::size_t at_rest = fakes::held_for_requests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What the case before held is all given back.
    ASSERT_TRUE(fakes::no_connection_open());
    ASSERT_TRUE(comes_true([&] { return fakes::held_for_requests() <= at_rest; })) << fakes::held_for_requests();
    waiting = 0;
    released = false;
    std::optional<RawConnection> other;
    if (c.other_key_holds > 0) {
      other.emplace(target.port);
      ASSERT_TRUE(other->send(post_to("/wait", "X-Api-Key: other\r\n", std::string(c.other_key_holds, 'o'))));
      ASSERT_TRUE(comes_true([&] { return waiting.load() == 1; })) << other->received();
    }
    Peers idle;
    for (int i = 0; i < c.idle; ++i) idle.push_back(std::make_unique<RawConnection>(target.port));
    ASSERT_TRUE(comes_true([&] {
      return memory_budget().used(HeldFor::connection) >= static_cast<std::size_t>(c.idle) * kConnectionOwnBytes;
    }));

    const std::string body(c.body, 'j');
    const auto answer = raw_exchange(target.port, c.chunked ? chunked_post(c.path, "X-Api-Key: k\r\n", body, 64 * 1024)
                                                            : post_to(c.path, "X-Api-Key: k\r\n", body));
    EXPECT_EQ(answer.status, c.status) << answer.head << answer.body;
    EXPECT_NE(answer.body.find("VESK_MEMORY_BUDGET_MB"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.head.find("Retry-After") != std::string::npos, c.status == 503) << answer.head;
    for (const auto& connection : idle) EXPECT_FALSE(connection->closed_by_server()) << "closed for a body";

    released = true;
    if (other) {
      EXPECT_FALSE(other->read_until("\r\n\r\n" + std::to_string(c.other_key_holds)).empty()) << other->received();
    }
  }
}

// Two keys, each sending bodies that alone fit (a body and its parse past a
// key's share, within the budget) but not both at once, each trying again
// when told to: every body is served within a few tries, none twice. A
// refusal of one must not make the other's share bind for as long as both
// try, nor a share refuse a parse half done.
TEST(MemoryBudgetTransportTest, TwoKeysPastTheirSharesOfMemoryInTurnsAreEachServed) {
  constexpr std::size_t kBudget = 8 * kMiB;
  constexpr int kBodies = 4;
  constexpr int kMostTries = 20;
  const BudgetedServer server(kBudget, 32 * kMiB, 50);
  const BodyServer& target = server.target;
  std::atomic<int> served{0};
  std::atomic<int> most_tries{0};
  std::vector<std::thread> keys;
  for (const char* key : {"a", "b"}) {
    keys.emplace_back([&, key] {
      const std::string body(5 * kMiB / 2, 'j');
      for (int i = 0; i < kBodies; ++i) {
        for (int tries = 1; tries <= kMostTries; ++tries) {
          const auto answer =
              raw_exchange(target.port, post_to("/parse", "X-Api-Key: " + std::string(key) + "\r\n", body));
          if (answer.status == 200) {
            ++served;
            most_tries = std::max(most_tries.load(), tries);
            break;
          }
          EXPECT_EQ(answer.status, 503) << answer.head << answer.body;
        }
      }
    });
  }
  for (auto& thread : keys) thread.join();
  EXPECT_EQ(served, 2 * kBodies) << "the most tries one took: " << most_tries;
}

}  // namespace
}  // namespace vesk::web
