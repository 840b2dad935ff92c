// When every connection is taken, a new peer is never reset: room is made by
// closing a connection that brings least (one waiting for a request before
// any body), the last connections go only to peers of a network holding
// few, and a peer no room can be made for is answered 503 with Retry-After,
// until a connection behind its pace (a body, a reader, a head) makes room
// too. A peer past its own cap is answered the same way, and no peer or
// network hammering past the caps takes the room for those answers from the
// others.

#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "fakes/loopback_socket.hpp"
#include "host/logging.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/memory_budget.hpp"
#include "long_idle_after.hpp"
#include "raw_http.hpp"
#include "web/connection_roster.hpp"
#include "web/http_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Named apart: the tests of a module are built together in one unit.
namespace vesk::web::connection_cap {
namespace {

using testing::kHangGuardMs;
using testing::RawConnection;
using vesk::testing::comes_true;

constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kPingAndClose = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// The head of a body far longer than what its peer sends.
constexpr std::string_view kSlowBodyHead =
    "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n";
// An answer far larger than the kernel takes at once, shared as a constant
// document is (never spooled, so it holds no descriptor of the cap's).
constexpr std::string_view kGetLarge = "GET /large HTTP/1.1\r\nHost: x\r\n\r\n";

int status_of(const std::string& received) {
  return received.starts_with("HTTP/1.1 ") && received.size() >= 12 ? std::stoi(received.substr(9, 3)) : 0;
}

// A server of `max_connections` (and `per_peer` of them from one address)
// on which nothing ends by a timeout while a test runs: only the caps close
// connections.
struct CappedServer {
  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<HttpServer> server;
  int port = 0;

  explicit CappedServer(std::size_t max_connections, std::size_t per_peer = ServerSettings{}.max_connections_per_peer) {
    app->get("/ping", [](Request&) { return text_response("pong"); });
    app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); });
    // Routes whose check of the head verifies any client key but "forged".
    RouteOptions keyed;
    keyed.head_check = [](const Request& request) {
      const std::string* key = request.headers.find("X-Api-Key");
      if (key == nullptr || *key == "forged") return HeadPass{};
      return HeadPass{.memory_owner = host::runtime::MemoryBudget::owner_of(*key, "")};
    };
    app->get("/keyed/ping", [](Request&) { return text_response("pong"); }, keyed);
    app->post("/keyed/length", [](Request& r) { return text_response(std::to_string(r.body.size())); }, keyed);
    app->get("/large", [large = std::make_shared<const std::string>(4 * 1024 * 1024, 'x')](Request&) {
      Response response = text_response("");
      response.shared_body = large;
      return response;
    });
    ServerSettings settings;
    settings.max_connections = max_connections;
    settings.max_connections_per_peer = per_peer;
    settings.keep_alive_seconds = 600;
    settings.read_timeout_seconds = 600;
    settings.body_timeout_seconds = 600;
    settings.write_timeout_seconds = 600;
    server = std::make_unique<HttpServer>(app, settings);
    port = server->start("127.0.0.1", 0);
  }
};

// A new peer at `from` asks once and hangs up: everything the server sent
// before it closed (nothing at all: reset, or closed unanswered).
std::string ask_once(int port, const char* from, std::string_view request = kPingAndClose) {
  RawConnection connection(port, from);
  if (!connection.send(request)) return {};
  (void)connection.closed_by_server(kHangGuardMs);
  return connection.received();
}

// A body on its way from `from` (none: 127.0.0.1): once it is told to go on,
// its head has been read, so its connection no longer waits for a request;
// it sends a little and then nothing.
std::unique_ptr<RawConnection> slow_body(int port, const char* from = nullptr,
                                         std::string_view head = kSlowBodyHead) {
  auto connection = std::make_unique<RawConnection>(port, from);
  EXPECT_TRUE(connection->send(head));
  EXPECT_FALSE(connection->read_until("100 Continue\r\n\r\n").empty());
  connection->clear_received();
  EXPECT_TRUE(connection->send("some bytes"));
  return connection;
}

// A peer that asked for the large answer and, through a small receive
// buffer, reads nothing of it past its head: the answer waits on its reader.
std::unique_ptr<RawConnection> slow_reader(int port, const char* from) {
  auto connection = std::make_unique<RawConnection>(port, from);
  const int small = 4096;
  EXPECT_EQ(::setsockopt(connection->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  EXPECT_TRUE(connection->send(kGetLarge));
  EXPECT_FALSE(connection->read_until("\r\n\r\n").empty());
  return connection;
}

// A peer that asked for the large answer through a receive buffer of
// `receive_buffer` bytes and reads nothing of it past its head: what its
// buffer takes, its kernel acknowledges.
std::unique_ptr<RawConnection> reader_buffering(int port, const char* from, int receive_buffer) {
  auto connection = std::make_unique<RawConnection>(port, from, receive_buffer);
  EXPECT_TRUE(connection->send(kGetLarge));
  EXPECT_FALSE(connection->read_until("\r\n\r\n").empty());
  return connection;
}

// A head of which one byte came and nothing more, read by the server: its
// connection no longer waits for a request.
std::unique_ptr<RawConnection> half_sent_head(int port, const char* from) {
  auto connection = std::make_unique<RawConnection>(port, from);
  EXPECT_TRUE(connection->send("G"));
  EXPECT_TRUE(comes_true([port] { return fakes::unread_by_server(port) == 0; }));
  return connection;
}

// While it lives, paces are judged at the cap as if `ahead` had passed:
// what will be behind its pace by then is behind now.
class PacesJudgedAhead {
 public:
  explicit PacesJudgedAhead(std::chrono::seconds ahead) {
    http_transport::pick_looks_ahead.store(std::chrono::steady_clock::duration(ahead).count());
  }
  ~PacesJudgedAhead() { http_transport::pick_looks_ahead.store(0); }
  PacesJudgedAhead(const PacesJudgedAhead&) = delete;
  PacesJudgedAhead& operator=(const PacesJudgedAhead&) = delete;
};

// How many of `connections` the server has closed by now.
std::size_t closed_by_server(const std::vector<std::unique_ptr<RawConnection>>& connections) {
  std::size_t closed = 0;
  for (const auto& connection : connections) closed += connection->closed_by_server(0) ? 1 : 0;
  return closed;
}

// A peer turned away is told so, with when to come back; one let in is served.
void expect_answered(const std::string& received) {
  const int status = status_of(received);
  EXPECT_TRUE(status == 200 || status == 503) << "no answer: " << received;
  if (status == 503) {
    EXPECT_NE(received.find("Retry-After: 1\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find("Too many connections are open (VESK_HTTP_MAX_CONNECTIONS = "), std::string::npos)
        << received;
  }
}

// Ten connections, the last kept for new peers: nine idle ones and a body
// on its way hold all the others take. A new connection from the same
// address closes one of the idle ones (that has waited long enough for its
// next request: at once, here), never the body, and is served; a peer of
// another network takes the kept connection without closing any.
TEST(ConnectionCapTransportTest, AConnectionWaitingForARequestIsClosedToAdmitANewOne) {
  const vesk::testing::LongIdleAfter at_once(std::chrono::steady_clock::duration::zero());
  CappedServer capped(10);
  host::LogCapture logs;
  const auto body = slow_body(capped.port);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawConnection>(capped.port));
    ASSERT_TRUE(idle.back()->send(kPing));
    ASSERT_FALSE(idle.back()->read_until("pong").empty()) << i;
    idle.back()->clear_received();
  }

  RawConnection newcomer(capped.port);
  ASSERT_TRUE(newcomer.send(kPing));
  EXPECT_FALSE(newcomer.read_until("pong").empty()) << newcomer.received();
  ASSERT_TRUE(comes_true([&] { return closed_by_server(idle) > 0; }, vesk::testing::kHangGuard,
                         std::chrono::milliseconds(20)));
  EXPECT_EQ(closed_by_server(idle), 1u);
  for (const auto& connection : idle) EXPECT_EQ(connection->received(), "") << "closed unanswered, between requests";
  EXPECT_FALSE(body->closed_by_server(0)) << "a body was closed while a connection waited for a request";
  EXPECT_TRUE(logs.contains("to make room"));

  RawConnection other_network(capped.port, "127.0.1.1");
  ASSERT_TRUE(other_network.send(kPing));
  EXPECT_FALSE(other_network.read_until("pong").empty());
  EXPECT_FALSE(body->closed_by_server(0));
}

// Four connections, the last kept for new peers: slow bodies from three
// addresses of one network hold the rest. A fourth address of that network
// is no new peer: with no connection to close yet, it is answered 503 with
// Retry-After, never reset; a peer of another network is served meanwhile.
// Once the bodies fall behind their pace (they send nothing more), one is
// closed for the next peer of that network, which is served.
TEST(ConnectionCapTransportTest, ACapHeldBySlowBodiesAnswersEveryNewPeerAndClosesABodyBehindItsPace) {
  CappedServer capped(4);
  host::LogCapture logs;
  const auto& point = host::runtime::shedding_point(host::runtime::ShedAt::connections);
  const std::size_t refused_before = point.refused();
  std::vector<std::unique_ptr<RawConnection>> bodies;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) bodies.push_back(slow_body(capped.port, from));

  // A body behind its pace by now (a busy machine) makes room for this one.
  const std::string same_network = ask_once(capped.port, "127.0.0.5");
  expect_answered(same_network);
  if (status_of(same_network) == 503) {
    EXPECT_GE(point.refused(), refused_before + 1);
    EXPECT_TRUE(logs.contains("answering 503 to a connection from 127.0.0.5"));
  }
  EXPECT_EQ(status_of(ask_once(capped.port, "127.0.1.1")), 200);

  // Each asks once: while the server has yet to close the one told to come
  // back before it, a peer is closed unanswered (the room for those answers
  // is bounded), so only the outcome counts here.
  EXPECT_TRUE(comes_true([&] { return status_of(ask_once(capped.port, "127.0.0.6")) == 200; },
                         vesk::testing::kHangGuard, std::chrono::milliseconds(200)));
  EXPECT_TRUE(comes_true([&] { return closed_by_server(bodies) > 0; }, vesk::testing::kHangGuard,
                         std::chrono::milliseconds(20)));
  for (const auto& body : bodies) EXPECT_EQ(body->received(), "") << "a body closed for room is cut, not answered";
}

// Four connections, the last kept for new peers; three held from one
// network by connections moving next to nothing: readers taking nothing of
// a large answer, or heads of which a byte came. None waits for a request
// or for a body's bytes, yet each is judged by what it moves, as a body is:
// seen an hour on (a reader's first bunch keeps it on its pace for
// minutes, a head a byte of which came for seconds), every one is behind,
// and the furthest behind makes room for the next peer of that network,
// which is served. The others go on.
TEST(ConnectionCapTransportTest, ACapHeldBySlowReadersOrHalfSentHeadsMakesRoomOnceTheyAreBehindTheirPace) {
  struct Case {
    const char* what;
    std::unique_ptr<RawConnection> (*hold)(int port, const char* from);
  };
  for (const Case& c : {Case{"slow readers", slow_reader}, Case{"half-sent heads", half_sent_head}}) {
    SCOPED_TRACE(c.what);
    CappedServer capped(4);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) held.push_back(c.hold(capped.port, from));

    const PacesJudgedAhead an_hour_on(std::chrono::hours(1));
    // Each asks once: one that meets the cap before the server sees the
    // held connection wait on its peer is answered 503.
    EXPECT_TRUE(comes_true([&] { return status_of(ask_once(capped.port, "127.0.0.5")) == 200; },
                           vesk::testing::kHangGuard, std::chrono::milliseconds(20)));
    // A reader closed for room still gets what was queued for it before
    // its end, through its small window: that takes a few seconds.
    EXPECT_TRUE(comes_true([&] { return closed_by_server(held) > 0; }));
    EXPECT_EQ(closed_by_server(held), 1u);
  }
}

// Four connections, the last kept for new peers; three held from one
// network by readers of a large answer reading nothing of it. The server's
// kernel queued far more for each than its peer took (over 128 KiB, which
// at half a KiB a second would last over four minutes); two peers
// acknowledged only what a small receive buffer holds, the third the most a
// bunch is judged by. Seen a minute on, the two are behind their pace and
// one makes room for the next peer of that network, which is served; the
// third is on its pace and goes on. (Judged by what the kernel queued, none
// would be behind until over three minutes later: the newcomer is given two.)
TEST(ConnectionCapTransportTest, AReaderIsJudgedByWhatItsPeerAcknowledgedNotByWhatTheKernelQueuedForIt) {
  CappedServer capped(4);
  std::vector<std::unique_ptr<RawConnection>> small;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) small.push_back(reader_buffering(capped.port, from, 4096));
  const auto large = reader_buffering(capped.port, "127.0.0.4", 1024 * 1024);

  const PacesJudgedAhead a_minute_on(std::chrono::minutes(1));
  EXPECT_TRUE(comes_true([&] { return status_of(ask_once(capped.port, "127.0.0.5")) == 200; },
                         std::chrono::minutes(2), std::chrono::milliseconds(20)))
      << "no reader was behind its pace";
  EXPECT_TRUE(comes_true([&] { return closed_by_server(small) == 1; }));
  EXPECT_FALSE(large->closed_by_server(0)) << "a reader whose peer acknowledged a large bunch was cut";
}

// A head of which a byte came from `from`, which the server holds: one
// that met the cap while the server had yet to see another close is
// answered 503 and closed, and tries again.
std::unique_ptr<RawConnection> held_head(int port, const char* from) {
  std::unique_ptr<RawConnection> held;
  EXPECT_TRUE(comes_true([&] {
    held = half_sent_head(port, from);
    return !held->closed_by_server(50);
  }));
  return held;
}

// Four connections, the last kept for new peers. A head of which a byte
// came makes room once it is behind its pace: its slot was wasted, and
// its network's next connections have no grace. Re-opened at once, a byte
// of its head sent, it is behind at once, and makes room for the next peer,
// while a head of a network that wasted nothing, opened after it, keeps its
// grace. Readers that acknowledged a large bunch, on their pace
// throughout, hold the rest.
TEST(ConnectionCapTransportTest, ANetworkThatWastedASlotHasNoGraceForItsNextConnectionsAtTheCap) {
  CappedServer capped(4);
  const auto wasting = half_sent_head(capped.port, "127.0.0.2");
  const auto reader = reader_buffering(capped.port, "127.0.0.3", 1024 * 1024);
  const auto other_reader = reader_buffering(capped.port, "127.0.1.2", 1024 * 1024);
  {
    const PacesJudgedAhead an_hour_on(std::chrono::hours(1));
    EXPECT_TRUE(comes_true([&] { return status_of(ask_once(capped.port, "127.0.0.5")) == 200; },
                           vesk::testing::kHangGuard, std::chrono::milliseconds(20)));
  }
  ASSERT_TRUE(comes_true([&] { return wasting->closed_by_server(0); }));

  const auto reopened = held_head(capped.port, "127.0.0.2");
  const auto clean = held_head(capped.port, "127.0.2.2");
  const std::string newcomer = ask_once(capped.port, "127.0.3.2");
  EXPECT_EQ(status_of(newcomer), 200) << newcomer;
  ASSERT_TRUE(comes_true([&] { return reopened->closed_by_server(0) || clean->closed_by_server(0); }));
  EXPECT_TRUE(reopened->closed_by_server(0)) << "the connection of the network that wasted a slot kept its grace";
  EXPECT_FALSE(clean->closed_by_server(0)) << "a connection of a network that wasted nothing lost its grace";
  EXPECT_FALSE(reader->closed_by_server(0));
  EXPECT_FALSE(other_reader->closed_by_server(0));
}

// Two connections a peer: a third from the same address is answered 503
// with Retry-After naming the per-peer setting, never reset, and the two it
// holds are left alone; another peer is served meanwhile, and once one of
// the two closes, the peer is served again.
TEST(ConnectionCapTransportTest, APeerPastItsOwnCapIsAnsweredAndServedOnceOneOfItsConnectionsCloses) {
  CappedServer capped(64, 2);
  host::LogCapture logs;
  const auto& point = host::runtime::shedding_point(host::runtime::ShedAt::connections_per_peer);
  const std::size_t refused_before = point.refused();
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConnection>(capped.port, "127.0.0.7"));
    ASSERT_TRUE(held.back()->send(kPing));
    ASSERT_FALSE(held.back()->read_until("pong").empty()) << i;
  }

  const std::string turned_away = ask_once(capped.port, "127.0.0.7");
  EXPECT_EQ(status_of(turned_away), 503) << turned_away;
  EXPECT_NE(turned_away.find("Retry-After: 1\r\n"), std::string::npos) << turned_away;
  EXPECT_NE(
      turned_away.find("Too many connections are open from this address (VESK_HTTP_MAX_CONNECTIONS_PER_PEER = 2)"),
      std::string::npos)
      << turned_away;
  EXPECT_EQ(point.bound(), 2u);
  EXPECT_GE(point.refused(), refused_before + 1);
  EXPECT_TRUE(logs.contains("answering 503 to its new connection"));
  EXPECT_EQ(status_of(ask_once(capped.port, "127.0.0.8")), 200);
  for (const auto& connection : held) EXPECT_FALSE(connection->closed_by_server(0));

  held.front().reset();
  // Served again once the server has seen that connection close (a busy
  // machine may take a while to get there).
  EXPECT_TRUE(comes_true([&] { return status_of(ask_once(capped.port, "127.0.0.7")) == 200; },
                         vesk::testing::kHangGuard, std::chrono::milliseconds(20)));
}

// Four connections a peer, and room to answer a thirty-second of the cap
// past it at a time (two at 64, four at 128), its last quarter kept for
// networks holding less than that of it. Slow bodies hold every connection,
// all but the tenth kept for new peers from 127.0.0.0/24. Then that network
// opens connections that read nothing: one address past its own cap holds
// only its quarter, and the network together all but the kept quarter,
// however many of its addresses it uses. So another peer meeting the cap
// with nothing to close for it (of the same network while that leaves it
// room, else of another) is still answered 503 with Retry-After, never reset.
TEST(ConnectionCapTransportTest, APeerOrNetworkHammeringPastTheCapsLeavesRoomToAnswerOthers) {
  struct Case {
    const char* name;
    std::size_t max_connections;
    std::vector<const char*> hammering;
    std::size_t each;
    const char* other;
  };
  const Case cases[] = {
      {"one address past its own cap, then its network", 128, {"127.0.0.2"}, 8, "127.0.0.99"},
      {"one address below its own cap, then another network", 64, {"127.0.0.50"}, 3, "127.0.1.1"},
      {"four addresses past their own caps, then another network",
       64,
       {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"},
       2,
       "127.0.1.1"},
  };
  const auto& at_cap = host::runtime::shedding_point(host::runtime::ShedAt::connections);
  const auto& per_peer = host::runtime::shedding_point(host::runtime::ShedAt::connections_per_peer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CappedServer capped(c.max_connections, 4);
    const std::size_t kept_for_new_peers = c.max_connections / 10;
    std::vector<std::unique_ptr<RawConnection>> bodies;
    for (std::size_t i = 0; i < c.max_connections - kept_for_new_peers; ++i) {
      bodies.push_back(slow_body(capped.port, ("127.0.0." + std::to_string(2 + i / 4)).c_str()));
    }
    for (std::size_t i = 0; i < kept_for_new_peers; ++i) {
      bodies.push_back(slow_body(capped.port, ("127.0.2." + std::to_string(1 + i)).c_str()));
    }

    const std::size_t refused_before = at_cap.refused() + per_peer.refused();
    std::vector<std::unique_ptr<RawConnection>> hammered;
    for (const char* from : c.hammering) {
      for (std::size_t i = 0; i < c.each; ++i) hammered.push_back(std::make_unique<RawConnection>(capped.port, from));
    }
    // Every one of them has met a cap (answered or not) before the other
    // peer comes.
    ASSERT_TRUE(comes_true([&] { return at_cap.refused() + per_peer.refused() >= refused_before + hammered.size(); },
                           vesk::testing::kHangGuard, std::chrono::milliseconds(5)));

    // A body behind its pace by now (a busy machine) makes room for it: 200.
    const std::string other = ask_once(capped.port, c.other);
    EXPECT_NE(status_of(other), 0) << "reset while others hammered past the caps";
    expect_answered(other);
  }
}

// Four connections, the last kept for new peers. Three heads of which a
// byte came hold the rest from one network; once behind their pace, the
// oldest makes room for the next peer of that network, and wastes its
// slot: the two still open lose their grace with it. Then a keyed client
// of another network keeps its connection alive between requests, and one
// of the two heads ends and is answered, waiting for its next request
// after the kept-alive one. A newcomer closes one of the marked network's
// two, not the kept-alive connection that waited longer, which is served
// again.
TEST(ConnectionCapTransportTest, AKeptAliveConnectionOutlastsThoseOfANetworkThatWastedASlotWhileTheyWereOpen) {
  CappedServer capped(4);
  const auto wasting = half_sent_head(capped.port, "127.0.5.3");
  const auto answered = half_sent_head(capped.port, "127.0.5.2");
  const auto still_heading = half_sent_head(capped.port, "127.0.5.4");
  {
    const PacesJudgedAhead an_hour_on(std::chrono::hours(1));
    EXPECT_TRUE(comes_true([&] { return status_of(ask_once(capped.port, "127.0.5.9")) == 200; },
                           vesk::testing::kHangGuard, std::chrono::milliseconds(20)));
  }
  ASSERT_TRUE(comes_true([&] { return wasting->closed_by_server(0); }));
  ASSERT_FALSE(answered->closed_by_server(0));
  ASSERT_FALSE(still_heading->closed_by_server(0));

  RawConnection kept_alive(capped.port, "127.0.0.3");
  ASSERT_TRUE(kept_alive.send(kPing));
  ASSERT_FALSE(kept_alive.read_until("pong").empty()) << kept_alive.received();
  kept_alive.clear_received();
  ASSERT_TRUE(answered->send(kPing.substr(1)));
  ASSERT_FALSE(answered->read_until("pong").empty()) << answered->received();

  const std::string newcomer = ask_once(capped.port, "127.0.0.6");
  EXPECT_EQ(status_of(newcomer), 200) << newcomer;
  EXPECT_TRUE(comes_true([&] { return answered->closed_by_server(0) || still_heading->closed_by_server(0); }));
  EXPECT_FALSE(kept_alive.closed_by_server(0)) << "a kept-alive connection went before a marked network's";
  ASSERT_TRUE(kept_alive.send(kPing));
  EXPECT_FALSE(kept_alive.read_until("pong").empty()) << kept_alive.received();
}

// Four connections, every one a verified key's, kept alive between its
// requests from a network of its own (so none is left for new peers), each
// waiting long enough to be judged idle. Newcomers without a key, each from a
// network never seen, are answered (503) rather than given the slot of one
// of them: the keyed connections all stay open, and each is served when it
// asks again.
TEST(ConnectionCapTransportTest, AVerifiedKeysKeptAliveConnectionIsNeverClosedForANewcomer) {
  const vesk::testing::LongIdleAfter at_once(std::chrono::steady_clock::duration::zero());
  CappedServer capped(4);
  constexpr std::string_view kKeyedHead =
      "POST /keyed/length HTTP/1.1\r\nHost: x\r\nX-Api-Key: holder\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n";
  constexpr std::string_view kKeyedPing = "GET /keyed/ping HTTP/1.1\r\nHost: x\r\nX-Api-Key: holder\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> kept;
  for (const char* from : {"127.0.1.2", "127.0.2.2", "127.0.3.2", "127.0.4.2"}) {
    // A body to come has the key checked on its head: the connection is a verified key's.
    kept.push_back(std::make_unique<RawConnection>(capped.port, from));
    ASSERT_TRUE(kept.back()->send(kKeyedHead));
    ASSERT_FALSE(kept.back()->read_until("100 Continue\r\n\r\n").empty()) << from;
    ASSERT_TRUE(kept.back()->send("hello"));
    ASSERT_FALSE(kept.back()->read_until("\r\n\r\n5").empty()) << from << kept.back()->received();
    kept.back()->clear_received();
  }
  for (int i = 0; i < 6; ++i) {
    const std::string from = "127.0." + std::to_string(10 + i) + ".1";
    std::string received;
    EXPECT_TRUE(comes_true([&] { return status_of(received = ask_once(capped.port, from.c_str())) != 0; },
                           vesk::testing::kHangGuard, std::chrono::milliseconds(20)));
    EXPECT_EQ(status_of(received), 503) << received;
    EXPECT_EQ(closed_by_server(kept), 0U) << "a verified key's kept-alive connection closed for newcomer " << i;
  }
  for (const auto& connection : kept) {
    ASSERT_TRUE(connection->send(kKeyedPing));
    EXPECT_FALSE(connection->read_until("pong").empty()) << connection->received();
  }
}

// Four connections, the last kept for new peers; three held from one
// network by bodies on their way, none behind its pace. A newcomer of that
// network is asked its request before it is turned away: one whose route
// checks no key, or whose key the check refuses, is answered 503; one whose
// key the check verifies is served in the place of a body with no key,
// which is cut. Bodies whose own keys were verified are never cut for it:
// the keyed newcomer is then answered 503 too.
TEST(ConnectionCapTransportTest, ANewcomerWhoseKeyIsVerifiedTakesTheSlotOfAConnectionWithoutOne) {
  constexpr std::string_view kKeyedBodyHead =
      "POST /keyed/length HTTP/1.1\r\nHost: x\r\nX-Api-Key: holder\r\nContent-Length: 100000\r\n"
      "Expect: 100-continue\r\n\r\n";
  const auto keyed_ping = [](std::string_view key) {
    return "GET /keyed/ping HTTP/1.1\r\nHost: x\r\nX-Api-Key: " + std::string(key) +
           "\r\nConnection: close\r\n\r\n";
  };
  // Nothing falls behind its pace while the test runs, however slow the machine.
  const PacesJudgedAhead never_behind(-std::chrono::hours(1));
  for (const bool bodies_keyed : {false, true}) {
    SCOPED_TRACE(bodies_keyed ? "bodies of a verified key" : "bodies without a key");
    CappedServer capped(4);
    std::vector<std::unique_ptr<RawConnection>> bodies;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      bodies.push_back(slow_body(capped.port, from, bodies_keyed ? kKeyedBodyHead : kSlowBodyHead));
    }
    // The room to answer those past the cap is one connection here: a peer
    // coming while the one before is still being told is closed unanswered,
    // and asks again.
    const auto answered = [&](const char* from, std::string_view request) {
      std::string received;
      EXPECT_TRUE(comes_true([&] { return status_of(received = ask_once(capped.port, from, request)) != 0; },
                             vesk::testing::kHangGuard, std::chrono::milliseconds(20)));
      return received;
    };
    for (const std::string& request : {std::string(kPingAndClose), keyed_ping("forged")}) {
      const std::string refused = answered("127.0.0.5", request);
      EXPECT_EQ(status_of(refused), 503) << request << refused;
      expect_answered(refused);
    }
    const std::string keyed = answered("127.0.0.6", keyed_ping("caller"));
    if (bodies_keyed) {
      EXPECT_EQ(status_of(keyed), 503) << keyed;
      EXPECT_EQ(closed_by_server(bodies), 0U) << "a connection of a verified key was cut for another";
      continue;
    }
    EXPECT_EQ(status_of(keyed), 200) << keyed;
    EXPECT_TRUE(comes_true([&] { return closed_by_server(bodies) == 1; }));
    for (const auto& body : bodies) EXPECT_EQ(body->received(), "") << "a body closed for room is cut, not answered";
  }
}

// Four connections, the last kept for new peers, three held by bodies with
// no key on their pace; the room to answer those past the cap is one
// connection. When it is held by one turned away that brings nothing more
// (on trial, its head still coming; or lingering after its 503), a keyed
// newcomer asking once is not the one left unanswered: the other goes, told
// 503 if it was on trial, and the newcomer is served in a body's place. (On
// a machine slow enough for the other's time to end first, the room is
// free by then all the same.)
TEST(ConnectionCapTransportTest, OneTurnedAwayThatBringsNothingLeavesItsRoomToAKeyedNewcomer) {
  const std::string keyed_ping = "GET /keyed/ping HTTP/1.1\r\nHost: x\r\nX-Api-Key: caller\r\nConnection: close\r\n\r\n";
  const PacesJudgedAhead never_behind(-std::chrono::hours(1));
  struct Case {
    const char* what;
    std::function<std::unique_ptr<RawConnection>(int port)> holder;
  };
  for (const Case& c : {Case{"on trial, its head still coming",
                             [](int port) { return half_sent_head(port, "127.0.0.7"); }},
                        Case{"lingering after its 503", [](int port) {
                               auto told = std::make_unique<RawConnection>(port, "127.0.0.7");
                               EXPECT_TRUE(told->send(kPing));
                               EXPECT_FALSE(told->read_until("try again shortly").empty()) << told->received();
                               return told;
                             }}}) {
    SCOPED_TRACE(c.what);
    CappedServer capped(4);
    std::vector<std::unique_ptr<RawConnection>> bodies;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) bodies.push_back(slow_body(capped.port, from));
    const auto holder = c.holder(capped.port);
    const std::string keyed = ask_once(capped.port, "127.0.0.6", keyed_ping);
    EXPECT_EQ(status_of(keyed), 200) << keyed;
    EXPECT_TRUE(holder->closed_by_server(kHangGuardMs));
    if (!holder->received().empty()) {
      EXPECT_EQ(status_of(holder->received()), 503) << holder->received();
      expect_answered(holder->received());
    }
    EXPECT_TRUE(comes_true([&] { return closed_by_server(bodies) == 1; }));
  }
}

}  // namespace
}  // namespace vesk::web::connection_cap
