// At the cap the roster gives up the connection that brings least: one
// waiting for a request, the longest waiting first, then, whatever it moves
// (a head, a body, an answer), the one furthest behind its pace; never one
// on its pace, and never one twice; found among however many wait. Those of
// a network that wasted a slot lately, or wastes one while they are open,
// are judged without the grace and go before all others; an answer's reader
// is judged by what its peer acknowledged, over a real connection.

#include "web/connection_roster.hpp"

#include "fakes/comes_true.hpp"
#include "fakes/loopback_socket.hpp"

#include <gtest/gtest.h>
// The kernel's own header for the window the peer offers (the C library's
// lacks it).
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Named apart: the tests of a module are built together in one unit.
namespace vesk::web::http_transport::roster {
namespace {

using Clock = ConnectionRoster::Clock;
using std::chrono::seconds;

// An hour past the start: every connection waiting for a request has by
// then waited long enough to make room at the cap.
const Clock::time_point kNow = Clock::now() + std::chrono::hours(1);

// Places of connections the roster only keeps and hands back: each stands
// for one by a pointer that is never followed, alive while its owner is.
template <std::size_t kPlaces = 8>
struct Standing {
  std::array<RosterPlace, kPlaces> places;
  std::vector<std::shared_ptr<int>> owners;
  std::vector<std::shared_ptr<Connection>> connections;

  Standing() {
    for (RosterPlace& place : places) {
      owners.push_back(std::make_shared<int>(0));
      connections.emplace_back(owners.back(), reinterpret_cast<Connection*>(owners.back().get()));
      place.belongs_to(connections.back());
    }
  }
  // The place of the connection `picked`, or -1.
  int which(const ConnectionRoster::Picked& picked) const {
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (picked.connection == connections[i]) return static_cast<int>(i);
    }
    return -1;
  }
  // The place `i` waits on its peer, on its pace until `seconds_from_now`.
  void on_peer(ConnectionRoster& roster, std::size_t i, int seconds_from_now) {
    places[i].on_pace_until(kNow + seconds(seconds_from_now));
    roster.waits_on_peer(places[i]);
  }
};

TEST(ConnectionRosterTest, PicksTheLongestIdleThenTheFurthestBehindItsPaceAndNeverOneOnIt) {
  // The roster goes first, unlinking every place still in it.
  Standing<> standing;
  ConnectionRoster roster;
  standing.on_peer(roster, 0, -5);   // a body 5 s behind
  standing.on_peer(roster, 1, -40);  // a reader 40 s behind
  standing.on_peer(roster, 2, 30);   // a head on its pace for 30 s more
  standing.on_peer(roster, 3, -1);   // a head a second behind
  roster.waits_for_request(standing.places[4]);
  roster.waits_for_request(standing.places[5]);

  const std::vector<int> expected = {4, 5, 1, 0, 3};
  for (const int place : expected) {
    const ConnectionRoster::Picked picked = roster.pick(kNow);
    EXPECT_EQ(standing.which(picked), place);
    EXPECT_EQ(picked.was_idle, place >= 4);
    EXPECT_EQ(picked.wasted, place < 4) << "an idle connection of a network that wasted nothing wasted its slot";
  }
  EXPECT_EQ(roster.pick(kNow).connection, nullptr) << "a connection on its pace was picked";
  // Later it is behind too.
  EXPECT_EQ(standing.which(roster.pick(kNow + seconds(31))), 2);

  // A connection picked goes on no more: its wait is refused, and it waits in no list again.
  for (const int place : expected) {
    RosterPlace& picked = standing.places[static_cast<std::size_t>(place)];
    EXPECT_FALSE(roster.wait_over(picked));
    standing.on_peer(roster, static_cast<std::size_t>(place), -100);
    roster.waits_for_request(picked);
  }
  EXPECT_EQ(roster.pick(kNow).connection, nullptr) << "a connection was picked twice";
  EXPECT_TRUE(roster.forget(standing.places[1])) << "picked, it is counted as leaving until it goes";
  EXPECT_FALSE(roster.forget(standing.places[6]));
}

// A wait that ends (its bytes came) leaves the list, and what the
// connection moves next publishes its own pace: a head behind its pace that
// became an answer on its pace is not picked. A connection already going is
// passed over for the next furthest behind.
TEST(ConnectionRosterTest, OnlyAConnectionStillWaitingIsJudgedByItsLatestPace) {
  Standing<> standing;
  ConnectionRoster roster;
  standing.on_peer(roster, 0, -50);
  standing.on_peer(roster, 1, -20);
  standing.on_peer(roster, 2, -10);
  EXPECT_TRUE(roster.wait_over(standing.places[0]));
  standing.on_peer(roster, 0, 60);
  standing.connections[1].reset();
  standing.owners[1].reset();

  EXPECT_EQ(standing.which(roster.pick(kNow)), 2);
  EXPECT_EQ(roster.pick(kNow).connection, nullptr);
}

// However many wait on their peer, and in whatever order their bytes came
// (a connection whose bytes moved waits again, at the back of any list),
// the one furthest behind is found at the first pick.
TEST(ConnectionRosterTest, TheFurthestBehindIsFoundAmongAllWhateverOrderTheyWaitedIn) {
  Standing<200> standing;
  ConnectionRoster roster;
  standing.on_peer(roster, 0, -30);
  standing.on_peer(roster, 1, -10);
  for (std::size_t i = 2; i < 200; ++i) standing.on_peer(roster, i, 60 + static_cast<int>(i));
  // The two behind moved a little, still behind: they wait again after all the others.
  EXPECT_TRUE(roster.wait_over(standing.places[1]));
  standing.on_peer(roster, 1, -5);
  EXPECT_TRUE(roster.wait_over(standing.places[0]));
  standing.on_peer(roster, 0, -20);

  EXPECT_EQ(standing.which(roster.pick(kNow)), 0);
  EXPECT_EQ(standing.which(roster.pick(kNow)), 1);
  EXPECT_EQ(roster.pick(kNow).connection, nullptr);
  EXPECT_EQ(standing.which(roster.pick(kNow + seconds(63))), 2);
}

// A connection of an address or network that wasted a slot lately is
// judged without the grace its pace gives; one of a network that wasted
// nothing keeps it.
TEST(ConnectionRosterTest, AConnectionJudgedWithoutGraceIsBehindWhileOthersAreStillInTheirs) {
  const auto grace = std::chrono::duration_cast<seconds>(BodyPace::kBehindPaceGrace).count();
  Standing<> standing;
  ConnectionRoster roster;
  roster.slot_wasted("10.0.1.9", kNow);
  roster.comes_from(standing.places[0], "10.0.2.1", kNow);
  roster.comes_from(standing.places[1], "10.0.1.1", kNow);
  // Both moved a byte just now: on their pace for the grace alone.
  standing.on_peer(roster, 0, static_cast<int>(grace) - 1);
  standing.on_peer(roster, 1, static_cast<int>(grace) - 1);

  EXPECT_EQ(standing.which(roster.pick(kNow)), 1);
  EXPECT_EQ(roster.pick(kNow).connection, nullptr) << "a connection within its grace was picked";
}

// A connection whose request came, its bytes waiting in its socket for a
// busy socket share to read them, is not idle: a newcomer's pick passes it
// over for one that sent nothing. One of a network that wasted a slot
// while it waited has no such grace: its unread bytes keep it no longer
// than nothing, and it goes first.
TEST(ConnectionRosterTest, AConnectionWhoseRequestWaitsUnreadIsNotTakenForIdleUnlessItsNetworkWastedASlot) {
  int sent[2] = {-1, -1};
  int quiet[2] = {-1, -1};
  int wasting[2] = {-1, -1};
  for (int* pair : {sent, quiet, wasting}) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  for (const int peer : {sent[1], wasting[1]}) ASSERT_EQ(::write(peer, "GET / HTTP/1.1\r\n", 16), 16);
  Standing<> standing;
  standing.places[0].belongs_to(standing.connections[0], sent[0]);
  standing.places[1].belongs_to(standing.connections[1], quiet[0]);
  standing.places[2].belongs_to(standing.connections[2], wasting[0]);
  {
    ConnectionRoster roster;
    roster.comes_from(standing.places[0], "10.0.1.1", kNow);
    roster.comes_from(standing.places[1], "10.0.2.1", kNow);
    roster.comes_from(standing.places[2], "10.0.3.1", kNow);
    for (std::size_t i : {0, 1, 2}) roster.waits_for_request(standing.places[i]);
    roster.slot_wasted("10.0.3.2", kNow);
    const ConnectionRoster::Picked wasting_pick = roster.pick(kNow);
    EXPECT_EQ(standing.which(wasting_pick), 2) << "a wasting network's unread request kept its slot";
    EXPECT_TRUE(wasting_pick.wasted) << "closing it would let its network earn its grace back";
    const ConnectionRoster::Picked quiet_pick = roster.pick(kNow);
    EXPECT_EQ(standing.which(quiet_pick), 1);
    EXPECT_FALSE(quiet_pick.wasted) << "a quiet connection of a network that wasted nothing wasted its slot";
    EXPECT_EQ(roster.pick(kNow).connection, nullptr) << "a connection whose request came was closed as idle";
  }
  for (const int* pair : {sent, quiet, wasting}) {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

// A network that wasted a slot, before its connections came or while they
// wait, brings least: its connections waiting for a request go first (the
// longest waiting first), then its furthest behind even without the grace,
// before a kept-alive connection of a network that wasted nothing that has
// waited longer. Then those wait their turn as before: the longest waiting
// for a request, then the furthest behind. None on its pace goes. For a
// newcomer of a network that wasted a slot itself, only the marked
// network's go: the others stay, however long they waited or far behind.
TEST(ConnectionRosterTest, AMarkedNetworksConnectionsGoBeforeAnOlderIdleConnectionOfAnother) {
  const auto grace = static_cast<int>(std::chrono::duration_cast<seconds>(BodyPace::kBehindPaceGrace).count());
  using Among = ConnectionRoster::Among;
  for (const auto& [marked_first, among] :
       {std::pair{true, Among::all}, std::pair{false, Among::all}, std::pair{true, Among::marked}}) {
    SCOPED_TRACE(::testing::Message() << (marked_first ? "marked before they came" : "marked while they wait")
                                      << (among == Among::marked ? ", for a marked newcomer" : ""));
    Standing<> standing;
    ConnectionRoster roster;
    const auto mark = [&] { roster.slot_wasted("10.0.9.77", kNow); };
    if (marked_first) mark();
    const char* from[] = {"10.0.1.1", "10.0.9.1", "10.0.2.1", "10.0.9.2", "10.0.9.3",
                          "10.0.3.1", "10.0.4.1", "10.0.9.4"};
    for (std::size_t i = 0; i < standing.places.size(); ++i) roster.comes_from(standing.places[i], from[i], kNow);
    roster.waits_for_request(standing.places[0]);  // kept alive, waiting longest
    roster.waits_for_request(standing.places[1]);  // of the marked network
    roster.waits_for_request(standing.places[2]);
    standing.on_peer(roster, 3, grace - 1);  // behind only without the grace
    standing.on_peer(roster, 4, grace + 30);  // on its pace even without it
    standing.on_peer(roster, 5, -40);         // far behind, with the grace
    standing.on_peer(roster, 6, grace - 1);  // within its grace
    roster.waits_for_request(standing.places[7]);  // of the marked network, newest of all
    if (!marked_first) mark();

    struct Expected {
      int place;
      bool was_idle;
      bool wasted;
    };
    EXPECT_TRUE(roster.wasted_lately("10.0.9.200", kNow));
    EXPECT_FALSE(roster.wasted_lately("10.0.1.1", kNow));
    std::vector<Expected> expected = {Expected{1, true, true}, Expected{7, true, true}, Expected{3, false, true}};
    if (among == Among::all) {
      expected.insert(expected.end(), {Expected{0, true, false}, Expected{2, true, false}, Expected{5, false, true}});
    }
    for (const Expected& e : expected) {
      const ConnectionRoster::Picked picked = roster.pick(kNow, among);
      EXPECT_EQ(standing.which(picked), e.place);
      EXPECT_EQ(picked.was_idle, e.was_idle) << e.place;
      EXPECT_EQ(picked.wasted, e.wasted) << e.place;
    }
    EXPECT_EQ(roster.pick(kNow, among).connection, nullptr) << "one on its pace, or of a clean network, was picked";
  }
}

// Below the cap a connection waiting for a request that has waited a while
// makes room first; for a caller's work then one behind its pace; and one
// just made (its request may be on its way) only past those. Every one
// waiting for a request is told to come back rather than cut, however long
// it waited: its caller's next request may cross the close. Work no check
// verified closes none behind its pace.
TEST(ConnectionRosterTest, BelowTheCapOneJustMadeMakesRoomLastAndEveryIdleOneIsToldToComeBack) {
  using Among = ConnectionRoster::Among;
  struct Case {
    const char* what;
    Among among;
    bool long_after;  // picked once the idle ones have waited a while
    std::vector<int> order;
  };
  for (const Case& c : {Case{"work of a key, just made", Among::settled, false, {1, 0, 2}},
                        Case{"work of a key, long idle", Among::settled, true, {0, 2, 1}},
                        Case{"work of no key, just made", Among::idle, false, {0, 2}},
                        Case{"work of no key, long idle", Among::idle, true, {0, 2}}}) {
    SCOPED_TRACE(c.what);
    Standing<3> standing;
    ConnectionRoster roster;
    // The clock the roster reads when a connection begins to wait, not the tests' own.
    const Clock::time_point start = Clock::now();
    const Clock::time_point at = c.long_after ? start + ConnectionRoster::kLongIdle + seconds(1) : start;
    roster.waits_for_request(standing.places[0]);
    standing.places[1].on_pace_until(start - seconds(40));
    roster.waits_on_peer(standing.places[1]);
    roster.waits_for_request(standing.places[2]);
    for (const int place : c.order) {
      EXPECT_EQ(standing.which(roster.pick(at, c.among)), place);
      EXPECT_EQ(standing.places[place].told_to_come_back(), place != 1)
          << place << (place == 1 ? " behind its pace told to come back" : " waiting for a request cut");
    }
    EXPECT_EQ(roster.pick(at, c.among).connection, nullptr);
  }
}

// A verified key's kept-alive connection between its requests, waiting
// longest of all, makes room only for a verified key's work below the cap,
// after every connection without a verified key that brings nothing, the
// furthest behind its pace among them; never for a newcomer at the cap, nor
// for work no check verified, which are refused instead. One a key was
// verified on while it waited moves behind the others too. Below the cap,
// each one picked while it waited for a request is told to come back; at
// the cap none is (a newcomer needs the slot now).
TEST(ConnectionRosterTest, AVerifiedKeysKeptAliveConnectionMakesRoomOnlyForAVerifiedKeysWorkAndLast) {
  using Among = ConnectionRoster::Among;
  struct Case {
    const char* what;
    Among among;
    std::vector<int> order;
  };
  for (const Case& c : {Case{"at the cap", Among::all, {1, 3, 2}},
                        Case{"for a key's work below it", Among::settled, {1, 3, 2, 0, 4}},
                        Case{"for work of no key below it", Among::idle, {1, 3}}}) {
    SCOPED_TRACE(c.what);
    Standing<5> standing;
    ConnectionRoster roster;
    const Clock::time_point start = Clock::now();
    roster.keyed(standing.places[0]);
    roster.waits_for_request(standing.places[0]);
    roster.waits_for_request(standing.places[1]);
    standing.places[2].on_pace_until(start - seconds(40));
    roster.waits_on_peer(standing.places[2]);
    roster.waits_for_request(standing.places[3]);
    roster.waits_for_request(standing.places[4]);
    roster.keyed(standing.places[4]);
    const Clock::time_point at = start + ConnectionRoster::kLongIdle + seconds(1);
    for (const int place : c.order) {
      const ConnectionRoster::Picked picked = roster.pick(at, c.among);
      EXPECT_EQ(standing.which(picked), place);
      const bool told = c.among != Among::all && place != 2;
      EXPECT_EQ(picked.told, told) << place;
      EXPECT_EQ(standing.places[place].told_to_come_back(), told) << place;
    }
    EXPECT_EQ(roster.pick(at, c.among).connection, nullptr);
  }
}

// Past the cap, one turned away that left its room to a newcomer counts
// there no more: whatever becomes of it after (its head comes in and its
// check answers it 503, or its 503 on its way is sent), it is never offered
// again, where closing it would make no room and the newcomer be reset.
TEST(ConnectionRosterTest, OneThatLeftItsRoomPastTheCapIsNeverOfferedAgain) {
  struct Case {
    const char* what;
    bool trial;  // on trial when it left; else lingering after its 503
    void (*after)(ConnectionRoster&, RosterPlace&);
  };
  for (const Case& c :
       {Case{"on trial: its head came in meanwhile, and its check answered 503", true,
             [](ConnectionRoster& roster, RosterPlace& place) {
               roster.trial_head_in(place);
               roster.lingers_turned_away(place);
             }},
        Case{"on trial: its head began meanwhile", true,
             [](ConnectionRoster& roster, RosterPlace& place) { roster.trial_head_started(place); }},
        Case{"lingering: told again it lingers", false,
             [](ConnectionRoster& roster, RosterPlace& place) { roster.lingers_turned_away(place); }}}) {
    SCOPED_TRACE(c.what);
    Standing<2> standing;
    ConnectionRoster roster;
    if (c.trial) {
      roster.on_trial(standing.places[0]);
    } else {
      roster.lingers_turned_away(standing.places[0]);
    }
    roster.lingers_turned_away(standing.places[1]);
    EXPECT_EQ(standing.which({roster.leaving_away_room(c.trial)}), 0);
    c.after(roster, standing.places[0]);
    EXPECT_EQ(standing.which({roster.leaving_away_room(false)}), 1);
    EXPECT_EQ(roster.leaving_away_room(false), nullptr);
    EXPECT_EQ(roster.leaving_away_room(true), nullptr);
  }
}

// Past the cap, with the room for trials full, a newcomer takes the place
// of the one on trial of which nothing was read whose peer sent least, if
// that is less than its own: nothing, or a head's first bytes where the
// newcomer's whole request came. One whose peer sent as much (a request a
// busy socket share has yet to read) keeps its place.
TEST(ConnectionRosterTest, APlaceOnTrialGoesOnlyForANewcomerWhosePeerSentMore) {
  const std::string head = "GET /health HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* what;
    std::size_t brought;     // what the newcomer's peer sent already
    std::vector<int> order;  // the places that leave, one newcomer each, before none does
  };
  for (const Case& c : {Case{"a newcomer that sent nothing yet", 0, {2}},
                        Case{"a newcomer that sent a head's first byte", 1, {2}},
                        Case{"a newcomer whose head came as whole as the one on trial", head.size(), {2, 0}},
                        Case{"a newcomer that sent more", head.size() + 1, {2, 0, 1}}}) {
    SCOPED_TRACE(c.what);
    std::array<std::array<int, 2>, 3> pairs{};
    for (auto& pair : pairs) ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
    ASSERT_EQ(::write(pairs[0][1], "G", 1), 1);  // a head's first byte
    ASSERT_EQ(::write(pairs[1][1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    Standing<3> standing;
    {
      ConnectionRoster roster;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        standing.places[i].belongs_to(standing.connections[i], pairs[i][0]);
        roster.on_trial(standing.places[i]);
      }
      for (const int place : c.order) EXPECT_EQ(standing.which({roster.leaving_away_room(true, c.brought)}), place);
      EXPECT_EQ(roster.leaving_away_room(true, c.brought), nullptr);
    }
    for (auto& pair : pairs) {
      ::close(pair[0]);
      ::close(pair[1]);
    }
  }
}

// A connection that closed is forgotten by its network too: the network
// wasting a slot later touches only the connections still open.
TEST(ConnectionRosterTest, AClosedConnectionIsNoLongerMarkedWithItsNetwork) {
  Standing<> standing;
  ConnectionRoster roster;
  auto gone = std::make_unique<RosterPlace>();
  gone->belongs_to(standing.connections[0]);
  roster.comes_from(*gone, "10.0.9.1", kNow);
  roster.comes_from(standing.places[1], "10.0.9.2", kNow);
  roster.comes_from(standing.places[2], "10.0.1.1", kNow);
  roster.waits_for_request(*gone);
  EXPECT_FALSE(roster.forget(*gone));
  gone.reset();
  roster.waits_for_request(standing.places[2]);
  roster.waits_for_request(standing.places[1]);
  roster.slot_wasted("10.0.9.3", kNow);

  EXPECT_EQ(standing.which(roster.pick(kNow)), 1);
  EXPECT_EQ(standing.which(roster.pick(kNow)), 2);
  EXPECT_EQ(roster.pick(kNow).connection, nullptr);
}

// An answer's reader over a real loopback connection, its clock driven by
// the test: the server's end sends an answer's body as the kernel takes it,
// counted in its place; the reader's end, with a receive buffer of its own,
// reads when told.
class LoopbackReader {
 public:
  explicit LoopbackReader(int receive_buffer) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(listener, 1) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      reader_ = fakes::connect_loopback(ntohs(address.sin_port), receive_buffer);
      if (reader_ >= 0) server_ = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    }
    ::close(listener);
  }
  ~LoopbackReader() {
    for (const int fd : {server_, reader_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LoopbackReader(const LoopbackReader&) = delete;
  LoopbackReader& operator=(const LoopbackReader&) = delete;

  [[nodiscard]] int server_end() const { return server_; }
  [[nodiscard]] bool connected() const { return server_ >= 0 && reader_ >= 0; }

  // The server's end sends body bytes until its kernel takes no more.
  void send_body(RosterPlace& place) {
    const std::string body(64 * 1024, 'b');
    for (;;) {
      const ssize_t n = ::send(server_, body.data(), body.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      place.handed_to_kernel(static_cast<std::uint64_t>(n));
      place.body_handed_to_kernel(static_cast<std::uint64_t>(n));
    }
  }
  // The reader reads what its receive buffer holds now, and no more.
  void read_all() {
    int unread = 0;
    if (::ioctl(reader_, FIONREAD, &unread) != 0) return;
    std::string buffer(static_cast<std::size_t>(unread), '\0');
    for (std::size_t read = 0; read < buffer.size();) {
      const ssize_t n = ::recv(reader_, buffer.data() + read, buffer.size() - read, 0);
      if (n <= 0) return;
      read += static_cast<std::size_t>(n);
    }
  }
  // Waits until the reader's window is full again: it offers none, nothing
  // is in flight, and bytes wait to be sent.
  [[nodiscard]] bool window_full(const RosterPlace& place) const {
    return vesk::testing::comes_true([&] {
      tcp_info info{};
      socklen_t size = sizeof info;
      int queued = 0;
      int unsent = 0;
      const std::optional<std::uint64_t> acknowledged = place.body_acknowledged();
      return ::getsockopt(server_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
             size >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd && info.tcpi_snd_wnd == 0 &&
             ::ioctl(server_, SIOCOUTQ, &queued) == 0 && ::ioctl(server_, SIOCOUTQNSD, &unsent) == 0 &&
             unsent > 0 && queued == unsent && acknowledged && *acknowledged > 0;
    });
  }

 private:
  int server_ = -1;
  int reader_ = -1;
};

// What a reader's receive buffer took at its answer's start keeps it on its
// pace at the cap only for a small buffer's worth, never for what reading
// it all would take: one with the usual buffer (about 128 000 B taken at
// once) that reads nothing is on its pace five seconds on and picked to
// make room ten seconds on, though it is given its time to read all it took
// before it is cut. A reader pipelining its requests, through a small
// buffer, whose second answer begins while the first's tail still waits in
// the kernel, goes on with its pace, and its acknowledging that tail keeps
// it on its pace.
TEST(ConnectionRosterTest, AReaderIsJudgedByItsReadingWhateverItsBufferTookAndWhicheverAnswerItReads) {
  const auto grace = BodyPace::kBehindPaceGrace;
  Standing<2> standing;
  ConnectionRoster roster;

  LoopbackReader idle(0);
  ASSERT_TRUE(idle.connected());
  RosterPlace& reads_nothing = standing.places[0];
  reads_nothing.belongs_to(standing.connections[0], idle.server_end());
  (void)reads_nothing.answer_starts(kNow);
  idle.send_body(reads_nothing);
  ASSERT_TRUE(idle.window_full(reads_nothing));
  const std::uint64_t filled = *reads_nothing.body_acknowledged();
  ASSERT_GT(filled, 32U * 1024) << "the kernel's usual buffer took less than a small one";
  const Clock::time_point reading = roster.reader_acknowledged(reads_nothing, filled, kNow + seconds(1));
  const auto to_read = std::chrono::milliseconds(std::min<std::uint64_t>(filled, 256 * 1024) * 1000 / 1024);
  EXPECT_EQ(reading, kNow + seconds(1) + to_read + grace)
      << "what the buffer took was not given its time to be read at 1 KiB a second";
  roster.waits_on_reader(reads_nothing);
  EXPECT_EQ(roster.pick(kNow + seconds(5)).connection, nullptr) << "a reader picked before a small buffer's worth";
  EXPECT_EQ(standing.which(roster.pick(kNow + seconds(10))), 0) << "a reader reading nothing kept its slot";

  LoopbackReader slow(4 * 1024);
  ASSERT_TRUE(slow.connected());
  RosterPlace& pipelines = standing.places[1];
  pipelines.belongs_to(standing.connections[1], slow.server_end());
  (void)pipelines.answer_starts(kNow);
  slow.send_body(pipelines);
  ASSERT_TRUE(slow.window_full(pipelines));
  std::uint64_t acknowledged = *pipelines.body_acknowledged();
  const Clock::time_point after_fill = roster.reader_acknowledged(pipelines, acknowledged, kNow + seconds(1));
  // A look past the grace finding nothing more: what its buffer took is all in.
  (void)roster.reader_acknowledged(pipelines, acknowledged, kNow + seconds(5));
  // It reads what its buffer holds; its window opens again and takes a bunch.
  slow.read_all();
  ASSERT_TRUE(slow.window_full(pipelines));
  const std::uint64_t bunch = *pipelines.body_acknowledged() - acknowledged;
  acknowledged += bunch;
  const Clock::time_point after_bunch = roster.reader_acknowledged(pipelines, acknowledged, kNow + seconds(8));
  // Reading for its bunch at half the rate, or for the most its buffer took at the rate.
  const auto buffer_read = std::chrono::milliseconds(std::max(acknowledged - bunch, bunch) * 1000 / 1024);
  EXPECT_EQ(after_bunch, std::max({after_fill, kNow + seconds(5) + time_to_read(bunch) + grace,
                                   kNow + seconds(5) + buffer_read + grace}));
  // The first answer is all handed to the kernel, its tail unacknowledged:
  // the second begins, and its reader is on its pace as before, past the
  // grace a new answer has.
  ASSERT_LT(acknowledged, pipelines.body_handed());
  EXPECT_EQ(pipelines.answer_starts(kNow + seconds(9)), acknowledged);
  ASSERT_GT(after_bunch, kNow + seconds(9) + grace + seconds(1));
  roster.waits_on_reader(pipelines);
  EXPECT_EQ(roster.pick(kNow + seconds(9) + grace + seconds(1)).connection, nullptr)
      << "a pipelining reader was behind once its second answer's grace was over";
  // It reads on: the first answer's tail it acknowledges is its reading,
  // a bunch judged from the second answer's start.
  slow.read_all();
  ASSERT_TRUE(slow.window_full(pipelines));
  const std::uint64_t tail = *pipelines.body_acknowledged() - acknowledged;
  const Clock::time_point on_pace_until = kNow + seconds(9) + time_to_read(tail) + grace;
  ASSERT_GT(on_pace_until, after_bunch);
  EXPECT_EQ(roster.pick(on_pace_until - seconds(1)).connection, nullptr)
      << "what the reader acknowledged of the first answer's tail bought the second nothing";
  EXPECT_EQ(standing.which(roster.pick(on_pace_until + seconds(1))), 1);
}

}  // namespace
}  // namespace vesk::web::http_transport::roster
