// Every refusal the transport makes for want of room, time or a limit is
// counted at the load-shedding point that made it, and only there: the list
// logged at start-up is what an operator reads to see what turned work away.
// Its answer names the bound it met and the setting that sets it.

#include "fakes/carrier_gate.hpp"
#include "fakes/comes_true.hpp"
#include "fakes/memory_budget_limits.hpp"
#include "fakes/spool_limits.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
#include "raw_http.hpp"
#include "web/content_coding.hpp"
#include "web/http_server.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// A namespace of its own: the web tests are compiled together in batches.
namespace vesk::web::shedding_points_test {
namespace {

using host::runtime::HeldFor;
using host::runtime::memory_budget;
using host::runtime::MemoryBudget;
using host::runtime::shedding_point;
using host::runtime::ShedAt;
using testing::RawConnection;
using vesk::testing::CarrierGate;

constexpr std::size_t kMiB = std::size_t{1} << 20U;
// Small enough that a head and a body just past it arrive in one read.
constexpr std::size_t kPublicBody = 1024;
constexpr std::size_t kKeylessBody = 512;

using SmallBudget = fakes::MemoryBudgetLimits;

// "key:user" names a key and one of its users.
host::runtime::MemoryOwner owner_named(std::string_view sent) {
  const auto colon = sent.find(':');
  return MemoryBudget::owner_of(sent.substr(0, colon),
                                colon == std::string_view::npos ? std::string_view() : sent.substr(colon + 1));
}

// The stand-in of a key check verifies whatever X-Api-Key names.
HeadPass verify_named(const Request& request) {
  return HeadPass{.memory_owner = owner_named(request.headers.value_or("X-Api-Key", ""))};
}

ServerSettings small_limits() {
  ServerSettings settings;
  settings.max_body_bytes = kMiB;
  settings.max_public_body_bytes = kPublicBody;
  settings.keep_alive_seconds = 600;  // nothing ends by a timeout while a case runs
  return settings;
}

// A server with a route open to anyone, a keyed one, and a keyed one that
// gives a caller it does not verify only kKeylessBody bytes.
struct Target {
  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<HttpServer> server;
  int port = 0;

  explicit Target(ServerSettings settings = small_limits(), std::shared_ptr<host::runtime::Executor> executor = nullptr) {
    const auto length = [](Request& r) { return text_response(std::to_string(r.body.size())); };
    app->post("/open", length);
    app->get("/open", length);
    RouteOptions keyed;
    keyed.head_check = verify_named;
    app->post("/keyed", length, keyed);
    RouteOptions bounded;
    bounded.head_check = [](const Request&) { return HeadPass{.max_body_bytes = kKeylessBody}; };
    app->post("/bounded", length, bounded);
    server = std::make_unique<HttpServer>(app, settings, std::move(executor));
    port = server->start("127.0.0.1", 0);
  }
};

std::string head_of(std::string_view path, std::string_view headers) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(headers) + "\r\n";
}

std::string declared(std::size_t bytes) { return "Content-Length: " + std::to_string(bytes) + "\r\n"; }

// `body` as one chunk and the last.
std::string chunked(std::string_view body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return std::string(size) + std::string(body) + "\r\n0\r\n\r\n";
}

// Sends `pieces` on a new connection and returns what came back once the
// answer's detail is in (or the server closed).
std::string exchange(int port, const std::vector<std::string>& pieces) {
  RawConnection peer(port);
  for (const auto& piece : pieces) (void)peer.send(piece);
  (void)peer.read_until("}");
  return peer.received();
}

int status_of(const std::string& received) {
  if (!received.starts_with("HTTP/1.1 ") || received.size() < 12) return 0;
  return std::stoi(received.substr(9, 3));
}

// A verified owner's bytes held elsewhere for the length of a case.
struct HeldElsewhere {
  host::runtime::MemoryOwner owner;
  std::size_t bytes;
  HeldElsewhere(host::runtime::MemoryOwner who, std::size_t held) : owner(who), bytes(held) {
    memory_budget().take(owner, HeldFor::answer, bytes);
  }
  ~HeldElsewhere() { memory_budget().give_back(owner, HeldFor::answer, bytes); }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;
};

// The request's key (and user) holds past its share (or part) while another
// waits: its route is refused before it runs. The head and the first byte
// of the body are counted under the caller's address, then the check moves
// them to the key, and the last byte needs no more room: no growth of the
// body meets the share, the refusal is the route's admission.
std::string route_past_share(std::string_view key, const host::runtime::MemoryOwner waiting, std::size_t held,
                             std::size_t share, std::size_t part) {
  const SmallBudget budget(64 * kMiB, share, part);
  SmallBudget::others_wait({waiting});
  const HeldElsewhere holding(owner_named(key), held);
  Target target;
  RawConnection peer(target.port);
  EXPECT_TRUE(peer.send(
      head_of("/keyed", "X-Api-Key: " + std::string(key) + "\r\nExpect: 100-continue\r\n" + declared(2)) + "a"));
  // Asked for once the check has run.
  EXPECT_FALSE(peer.read_until("100 Continue\r\n\r\n").empty());
  EXPECT_TRUE(peer.send("b"));
  (void)peer.read_until("}");
  return peer.received().substr(peer.received().find("\r\n\r\n") + 4);
}

// The spool is full, held by another key's bodies: a body past its first
// piece finds no room on disk.
std::string body_past_a_full_spool() {
  const fakes::SpoolLimits spool_limits(kMiB, kMiB, kMiB);
  const host::runtime::MemoryOwner other = MemoryBudget::owner_of("other", "");
  host::runtime::spool().take(other, HeldFor::request_body, kMiB);
  Target target;
  const std::string received =
      exchange(target.port, {head_of("/keyed", "X-Api-Key: k\r\n" + declared(512 * 1024)) + std::string(512 * 1024, 'a')});
  host::runtime::spool().give_back(other, HeldFor::request_body, kMiB);
  return received;
}

// The one carrier is held and the executor's one queued job is waiting:
// the request is read (by the thread that watches the sockets while every
// carrier is busy), but its route finds no room in the queue.
std::string executor_queue_full() {
  CarrierGate gate;  // outlives the executor, whose carrier it holds
  auto executor = std::make_shared<host::runtime::Executor>(1, 1);
  Target target(small_limits(), executor);
  EXPECT_TRUE(executor->try_submit(gate.blocker()));
  EXPECT_TRUE(gate.wait_until_blocked());
  EXPECT_TRUE(executor->try_submit([] {}));
  std::string received = exchange(target.port, {"GET /open HTTP/1.1\r\nHost: x\r\n\r\n"});
  gate.open();
  return received;
}

// The one place under way is held by a route that waits, and the one
// request its caller may have waiting for a place waits: the caller's next
// is refused at once.
std::string requests_under_way_full() {
  std::mutex mutex;
  host::runtime::Condition opened;
  bool open = false;
  std::atomic<int> entered{0};
  ServerSettings settings = small_limits();
  settings.queue_limit = 1;
  Target target(settings);
  target.app->get("/held", [&](Request&) {
    ++entered;
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return open; });
    return text_response("held");
  });
  const std::string held = "GET /held HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConnection holding(target.port);
  EXPECT_TRUE(holding.send(held));
  EXPECT_TRUE(vesk::testing::comes_true([&] { return entered.load() == 1; }));
  RawConnection waiting(target.port);
  EXPECT_TRUE(waiting.send(held));
  EXPECT_TRUE(vesk::testing::comes_true([] { return memory_budget().used(HeldFor::waiting) > 0; }));
  std::string received = exchange(target.port, {held});
  {
    std::lock_guard lock(mutex);
    open = true;
  }
  opened.notify_all();
  EXPECT_FALSE(holding.read_until("held").empty()) << holding.received();
  EXPECT_FALSE(waiting.read_until("held").empty()) << waiting.received();
  return received;
}

std::string with_settings(ServerSettings settings, const std::vector<std::string>& pieces) {
  Target target(settings);
  return exchange(target.port, pieces);
}

std::string with_small_limits(const std::vector<std::string>& pieces) { return with_settings(small_limits(), pieces); }

TEST(SheddingPointsTransportTest, EachRefusalIsCountedAtThePointThatMadeItAndNowhereElse) {
  // The transport's points: a refusal raises its own count and no other's.
  constexpr std::array kTransportPoints{
      ShedAt::requests_under_way, ShedAt::executor_queue,    ShedAt::body_bytes,       ShedAt::public_body_bytes,
      ShedAt::keyless_body_bytes, ShedAt::compressed_body_growth, ShedAt::memory_total, ShedAt::memory_key_share,
      ShedAt::memory_user_part,   ShedAt::memory_unverified,      ShedAt::spool_bytes,
      ShedAt::spool_files,
  };
  const std::string bomb = gzip_compress(std::string(16 * kMiB, '0'));
  ServerSettings large_bodies = small_limits();
  large_bodies.max_body_bytes = 32 * kMiB;
  // The one connection takes the one descriptor a spool file might have had.
  ServerSettings no_file_to_spare = small_limits();
  no_file_to_spare.max_connections = 3;

  struct Case {
    const char* what;
    ShedAt at;
    int status;
    const char* names;  // in the answer's detail
    std::function<std::string()> provoke;
  };
  const Case cases[] = {
      {"a route of a key holding its share while another key waits", ShedAt::memory_key_share, 503,
       "(VESK_MEMORY_KEY_SHARE_PERCENT)",
       [] { return route_past_share("greedy", MemoryBudget::owner_of("other", ""), 8 * kMiB + 1, 8 * kMiB, 8 * kMiB); }},
      {"a route of a user holding its part while another user waits", ShedAt::memory_user_part, 503,
       "(VESK_MEMORY_KEY_SHARE_PERCENT)",
       [] {
         return route_past_share("platform:greedy", MemoryBudget::owner_of("platform", "other"), 4 * kMiB + 1,
                                 32 * kMiB, 4 * kMiB);
       }},
      {"a declared body larger than the whole budget", ShedAt::memory_total, 413,
       "(VESK_MEMORY_BUDGET_MB)",
       [&] {
         const SmallBudget budget(8 * kMiB, 8 * kMiB, 8 * kMiB);
         return with_settings(large_bodies, {head_of("/keyed", "X-Api-Key: k\r\n" + declared(9 * kMiB))});
       }},
      {"a body past its first piece finding the spool full", ShedAt::spool_bytes, 503,
       "(VESK_SPOOL_MB)", body_past_a_full_spool},
      {"a body past its first piece finding no descriptor to spare for a spool file", ShedAt::spool_files, 503,
       "(VESK_HTTP_MAX_CONNECTIONS,",
       [&] {
         return with_settings(no_file_to_spare, {head_of("/keyed", "X-Api-Key: k\r\n" + declared(512 * 1024)) +
                                                 std::string(512 * 1024, 'a')});
       }},
      {"a route finding the executor's queue full", ShedAt::executor_queue, 503,
       "Too many jobs waiting to start on a carrier (fixed at 1); try again shortly.", executor_queue_full},
      {"a route past the requests under way, its caller's waiting room full", ShedAt::requests_under_way, 503,
       "(VESK_HTTP_QUEUE_LIMIT)", requests_under_way_full},
      {"a declared body past the body limit", ShedAt::body_bytes, 413,
       "Request body too large: this server takes at most 1048576 bytes (VESK_MAX_BODY_BYTES)",
       [] { return with_small_limits({head_of("/keyed", "X-Api-Key: k\r\n" + declared(2 * kMiB))}); }},
      {"a chunked body past the body limit", ShedAt::body_bytes, 413,
       "Request body too large: this server takes at most 1048576 bytes (VESK_MAX_BODY_BYTES)",
       [] {
         return with_small_limits(
             {head_of("/keyed", "X-Api-Key: k\r\nTransfer-Encoding: chunked\r\n"), "200000\r\n"});
       }},
      {"a compressed body expanding past the body limit", ShedAt::body_bytes, 413,
       "Request body too large: this server takes at most 1048576 bytes (VESK_MAX_BODY_BYTES)",
       [&] {
         return with_small_limits(
             {head_of("/keyed", "X-Api-Key: k\r\nContent-Encoding: gzip\r\n" + declared(bomb.size())) + bomb});
       }},
      {"a compressed body expanding past what its size may grow to", ShedAt::compressed_body_growth, 413,
       "expands more than 200 times",
       [&] {
         return with_settings(large_bodies, {head_of("/keyed", "X-Api-Key: k\r\nContent-Encoding: gzip\r\n" +
                                                                   declared(bomb.size())) +
                                             bomb});
       }},
      {"a declared body past the public limit, still to come", ShedAt::public_body_bytes, 413,
       "Request body too large: this route takes at most 1024 bytes (VESK_MAX_PUBLIC_BODY_BYTES)",
       [] { return with_small_limits({head_of("/open", declared(kPublicBody + 1))}); }},
      {"a declared body past the public limit, sent with its head", ShedAt::public_body_bytes, 413,
       "Request body too large: this route takes at most 1024 bytes (VESK_MAX_PUBLIC_BODY_BYTES)",
       [] {
         return with_small_limits({head_of("/open", declared(kPublicBody + 1)) + std::string(kPublicBody + 1, 'a')});
       }},
      {"a chunked body past the public limit, sent with its head", ShedAt::public_body_bytes, 413,
       "Request body too large: this route takes at most 1024 bytes (VESK_MAX_PUBLIC_BODY_BYTES)",
       [] {
         return with_small_limits({head_of("/open", "Transfer-Encoding: chunked\r\n") +
                                   chunked(std::string(kPublicBody + 1, 'a'))});
       }},
      {"a body past what a keyed route takes from a caller it did not verify", ShedAt::keyless_body_bytes, 413,
       "Request body too large: this route takes at most 512 bytes from a caller without a valid key",
       [] { return with_small_limits({head_of("/bounded", declared(kKeylessBody + 1))}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<std::size_t, kTransportPoints.size()> before{};
    for (std::size_t i = 0; i < kTransportPoints.size(); ++i) before[i] = shedding_point(kTransportPoints[i]).refused();
    const std::string received = c.provoke();
    EXPECT_EQ(status_of(received), c.status) << received;
    // Named by the bound it met and the setting that sets it, so an operator
    // knows what to raise (a bound no setting sets, by itself).
    EXPECT_NE(received.find(c.names), std::string::npos) << received;
    for (std::size_t i = 0; i < kTransportPoints.size(); ++i) {
      const ShedAt at = kTransportPoints[i];
      SCOPED_TRACE(shedding_point(at).name());
      if (at == c.at) {
        EXPECT_GT(shedding_point(at).refused(), before[i]);
      } else {
        EXPECT_EQ(shedding_point(at).refused(), before[i]);
      }
    }
  }
}

// A body that came with its head is held to the limit its route gives the
// caller, as one arriving later is: a route open to anyone never gets more
// than VESK_MAX_PUBLIC_BODY_BYTES, and a keyed route still gets its caller's
// larger body.
TEST(SheddingPointsTransportTest, ABodySentWithItsHeadIsHeldToItsRoutesLimit) {
  Target target;
  const std::string large(kPublicBody + 1, 'a');
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"declared, to a route open to anyone", head_of("/open", declared(large.size())) + large, 413,
       "this route takes at most 1024 bytes"},
      {"chunked, to a route open to anyone", head_of("/open", "Transfer-Encoding: chunked\r\n") + chunked(large), 413,
       "this route takes at most 1024 bytes"},
      {"declared, to a keyed route", head_of("/keyed", "X-Api-Key: k\r\n" + declared(large.size())) + large, 200,
       "1025"},
      {"chunked, to a keyed route", head_of("/keyed", "X-Api-Key: k\r\nTransfer-Encoding: chunked\r\n") + chunked(large),
       200, "1025"},
      {"declared, within the limit of a route open to anyone",
       head_of("/open", declared(kPublicBody)) + std::string(kPublicBody, 'a'), 200, "1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection peer(target.port);
    ASSERT_TRUE(peer.send(c.request));
    EXPECT_FALSE(peer.read_until(c.answer).empty()) << peer.received();
    EXPECT_EQ(status_of(peer.received()), c.status) << peer.received();
  }
}

}  // namespace
}  // namespace vesk::web::shedding_points_test
