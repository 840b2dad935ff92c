#pragma once
// The HTTP transport's connections and what they share; only the listener
// and the connections include this (it brings in Boost.Asio).

#include "host/runtime/descriptor_count.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fair_queue.hpp"
#include "host/runtime/idle_holders.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/rate_gate.hpp"
#include "host/runtime/thread_safety.hpp"
#include "web/app.hpp"
#include "web/connection_roster.hpp"
#include "web/key_lookups.hpp"
#include "web/peer_connections.hpp"
#include "web/request_head.hpp"
#include "web/server_settings.hpp"
#include "web/trusted_proxies.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace vesk::web::http_transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
// Bound to the io_context's own executor type: no type-erased executor per operation.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

class Connection;

// The sockets of a share of the connections, and those connections. Idle
// carriers poll it, one at a time (executor.hpp's add_socket_share), so its
// handlers run one after the other as on a thread of their own. Where the
// transport's comments say "in the socket share", they mean in one of its
// handlers, whichever carrier runs it.
struct AsioSocketShare final : host::runtime::SocketShare {
  asio::io_context context{1};
  WorkGuard guard{context.get_executor()};
  std::unordered_set<std::shared_ptr<Connection>> connections;
  // Sockets registered with `context` for connections: counted by the
  // listener as it hands one over, and again once its connection is gone.
  std::atomic<std::size_t> sockets{0};

  bool run_ready(bool wait) override { return (wait ? context.run_one() : context.poll_one()) > 0; }
  bool run_ready_within(std::chrono::milliseconds most) override { return context.run_one_for(most) > 0; }
  void interrupt() override;
};

// What every connection of one server shares. While the server serves, the
// memory budget asks it to take back what connections bringing nothing hold
// (take_back) before it refuses anyone's work.
struct ServerState final : host::runtime::IdleHolder {
  std::shared_ptr<const App> app;
  ServerSettings settings;
  HeadLimits limits;
  TrustedProxies proxies;
  std::size_t max_head_bytes = 0;
  // The shortest of the read, body, write and keep-alive times. A deadline
  // timer never waits longer than this at once, so any deadline at least this
  // far off can be moved later by storing it, from any thread, without
  // touching the timer.
  Clock::duration shortest_timeout{};
  std::shared_ptr<host::runtime::Executor> executor;
  // The places of the routes started and not yet answered
  // (VESK_HTTP_QUEUE_LIMIT): each holds a fiber and its memory, so their
  // number is bounded, and shared between owners as every counted bound is.
  // A request's route job takes one for its owner (its verified key, else
  // its network) as a carrier starts it, at once when one is free, else
  // waiting its turn for one there. Made with the server.
  std::optional<host::runtime::FairQueue> under_way;
  std::atomic<bool> stopping{false};

  // Connections of all peers together, and the part of them only a new
  // peer may take (one holding none, of a network holding fewer than that
  // part). The spool files the connections hold (a body arriving, an answer
  // waiting on its reader) are descriptors too, and count against the cap
  // with the sockets, in `spool_files`; so does the descriptor a route's
  // wait for memory watches its peer through (take_socket_watch_slot).
  // Past the cap, up to `turn_away_room` more connections are answered 503
  // with Retry-After and closed. Its last `turn_away_kept` go only to a
  // network holding fewer than that of it, as the last connections go to
  // new peers (room_for_network); and one address past its own cap takes at
  // most `peer_turn_away_room`. So one network, or one peer hammering past
  // its cap, cannot leave others meeting the cap reset.
  std::size_t max_connections = 0;
  std::size_t new_peer_reserve = 0;
  std::size_t turn_away_room = 0;
  std::size_t turn_away_kept = 0;
  std::size_t peer_turn_away_room = 0;
  const std::shared_ptr<host::runtime::DescriptorCount> spool_files =
      std::make_shared<host::runtime::DescriptorCount>();
  // The connections that bring least, one of which is closed to make room
  // when every connection is taken.
  ConnectionRoster roster;
  // The checks of keys that heads held under claims name (head_claim.hpp).
  KeyLookups key_lookups;

  host::runtime::ThreadMutex mutex;
  std::condition_variable_any all_closed;
  std::size_t live VESK_GUARDED_BY(mutex) = 0;  // connections open, all told
  // Of them: picked to close for another's room and not gone yet, and
  // answered 503 past the cap. Neither counts against the cap.
  std::size_t leaving VESK_GUARDED_BY(mutex) = 0;
  std::size_t turning_away VESK_GUARDED_BY(mutex) = 0;
  // Of those turned away, the ones on trial: let in past the cap, with no
  // connection bringing little enough to close, to be asked their request
  // first. One whose route's check verifies its client key takes the slot
  // of a connection with no key verified on it (ConnectionRoster::
  // pick_keyless): what a connection without a key holds is taken back
  // before a keyed caller is refused. The rest are answered 503 as any
  // turned away. At most half the room for those answers, so the others
  // past the cap are answered at once; each has kTrialHeadTime for its head.
  std::size_t on_trial VESK_GUARDED_BY(mutex) = 0;
  static constexpr std::chrono::seconds kTrialHeadTime{2};
  [[nodiscard]] std::size_t trial_room() const noexcept { return std::max<std::size_t>(1, turn_away_room / 2); }
  host::runtime::RateGate cap_logged{std::chrono::seconds(10)};  // the cap's log lines, one each 10 s
  PeerConnections peers VESK_GUARDED_BY(mutex);
  // A connection from `address` wasted its slot at `now`: at the cap its
  // network's connections have no grace (ConnectionRoster::slot_wasted). A
  // trusted proxy's are its callers' (it carries every one of them), so
  // none of them costs the proxy its grace.
  void slot_wasted(const std::string& address, Clock::time_point now) {
    if (!proxies.trusts(address)) roster.slot_wasted(address, now);
  }
  // Connections counted against the cap.
  [[nodiscard]] std::size_t held() const VESK_REQUIRES(mutex) { return live - leaving - turning_away; }
  // Picks the connection that brings least at `now` (ConnectionRoster::pick)
  // to close for others' room, and counts it leaving (the caller closes it:
  // close_to_make_room); a slot it wasted marks its network. Null when every
  // connection brings more, or, `among` marked, every one of an address or
  // network that wasted a slot.
  [[nodiscard]] ConnectionRoster::Picked pick_to_close(
      Clock::time_point now, ConnectionRoster::Among among = ConnectionRoster::Among::all) VESK_REQUIRES(mutex);
  // Closes up to `most` connections that bring least, to make room for a
  // caller's work below the cap (a spool file's descriptor, memory), as the
  // listener does at the cap for a new connection; their own memory is given
  // back at once. Answers the bytes of it given back, and how many closed.
  struct TakenBack {
    std::size_t bytes = 0;
    std::size_t connections = 0;
  };
  // `why`: the bound short of room, for those told to come back.
  TakenBack close_bringing_least(std::size_t most, host::runtime::ShedAt why,
                                 ConnectionRoster::Among among = ConnectionRoster::Among::settled) VESK_EXCLUDES(mutex);
  // The memory budget lacks `bytes`: connections bringing nothing give back
  // theirs (host::runtime::IdleHolder), those waiting for a request told to
  // come back, one just made only past all the others
  // (ConnectionRoster::Among::settled), and for
  // work no check verified, none behind its pace
  // (ConnectionRoster::Among::idle).
  std::size_t take_back(std::size_t bytes, bool for_verified) noexcept VESK_EXCLUDES(mutex) override;
  host::runtime::RateGate room_made_logged{std::chrono::seconds(10)};
  // A connection from `address` answered 503 past the cap named by `at` is
  // gone: its room is free for the next one turned away.
  void turned_away_closed(const std::string& address, host::runtime::ShedAt at) VESK_REQUIRES(mutex) {
    --turning_away;
    peers.turned_away_closed(address, at == host::runtime::ShedAt::connections_per_peer);
  }
  // Those connections and their spool files together, counted against the cap.
  [[nodiscard]] std::size_t descriptors() const VESK_REQUIRES(mutex) { return held() + spool_files->open(); }
  // How many descriptors the spool files may bring connections and files to:
  // a reserve short of where connections of a peer holding some stop, so
  // that when a body or an answer can have no file, connections still get
  // in to be answered (and a new peer's still after those).
  [[nodiscard]] std::size_t spool_file_cap() const noexcept {
    return max_connections > 2 * new_peer_reserve ? max_connections - 2 * new_peer_reserve : 0;
  }
  // A slot for one more spool file of a connection: when connections and
  // their files are at spool_file_cap(), the connection that brings least
  // is closed to make room for it. Throws WorkRefused (503 with
  // Retry-After, naming the setting), counted at ShedAt::spool_files, when
  // none brings little enough.
  [[nodiscard]] host::runtime::DescriptorSlot take_spool_file_slot() VESK_EXCLUDES(mutex);
  // A slot for a spool file where one is free now, closing no connection
  // for it: empty where take_spool_file_slot would close one or refuse (a
  // stalled body that may stay in memory).
  [[nodiscard]] host::runtime::DescriptorSlot take_free_spool_file_slot() VESK_EXCLUDES(mutex);
  // A slot, in the spool files' count, for the descriptor through which a
  // route's wait watches its peer's socket; empty (the wait goes unwatched)
  // where a spool file would be refused.
  [[nodiscard]] host::runtime::DescriptorSlot take_socket_watch_slot() VESK_EXCLUDES(mutex);
};

// Sets on a listening socket the options its connections need (no delay
// for small answers, a bounded unsent queue); the sockets it accepts
// inherit them. Throws std::system_error when the kernel refuses one.
void set_connection_options(int listener);

// Serves a connection just accepted, in socket share `share` (the
// caller has counted it in `server.live`, `server.peers` and
// `share.sockets`, and in `server.turning_away` when it is `turned_away`:
// past the cap or the per-peer cap named, to be answered 503 and closed;
// and in `server.on_trial` when `on_trial` as well).
void open_connection(ServerState& server, AsioSocketShare& share, Socket socket, std::string peer_address, int peer_port,
                     std::optional<host::runtime::ShedAt> turned_away, bool on_trial = false);

// The address `connection`'s peer came from, as the socket gave it; from any thread.
[[nodiscard]] const std::string& peer_address(const Connection& connection) noexcept;

// Closes `connection`, which ConnectionRoster::pick chose to make room for
// another (the caller has counted it in `server.leaving`), in its socket share.
// `why`: the bound that lacked room (a connection cap, the memory budget),
// which it is told of when it is told to come back (RosterPlace::
// told_to_come_back).
void close_to_make_room(std::shared_ptr<Connection> connection,
                        host::runtime::ShedAt why = host::runtime::ShedAt::connections);
// Under the server's lock: `connection`, turned away past the cap, leaves
// its room there to a newcomer (ConnectionRoster::leaving_away_room); what it
// counts there goes now. Then, with the lock let go, it goes at once.
void leaves_away_room(ServerState& server, Connection& connection) VESK_REQUIRES(server.mutex);
void leave_for_newcomer(std::shared_ptr<Connection> connection);
// Gives back `connection`'s own memory ahead of its close; answers the bytes
// (none when given back already). From any thread.
std::size_t give_back_own_memory(Connection& connection) noexcept;

// The server stops: a connection between requests, or still receiving a
// head, is closed now; one further along finishes its request first. On the
// connection's socket share.
void stop_if_waiting(Connection& connection);

// The server's time to stop is up: the connection ends now, whatever it is
// doing. True when a request was in progress on it. In its socket share.
bool cut(Connection& connection);

// What `connection` holds while it waits for its next request (itself and
// the room it keeps), by its own count; nullopt while it serves one, or
// before its first. In its socket share.
std::optional<std::size_t> kept_between_requests(Connection& connection);

// Gives the places where the transport sheds load their bounds in force, for
// the start-up list: the requests under way, the body limits, how far a
// compressed body may expand.
void list_shedding_bounds(const ServerSettings& settings);

}  // namespace vesk::web::http_transport
