#include "web/http_server.hpp"

#include "host/logging.hpp"
#include "host/runtime/open_files_split.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/verified_keys.hpp"
#include "web/brief_lock.hpp"
#include "web/connection_roster.hpp"
#include "web/http_connection.hpp"
#include "web/trusted_proxies.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using http_transport::Clock;
using http_transport::AsioSocketShare;
using http_transport::ConnectionRoster;
using http_transport::ServerState;
using http_transport::Socket;
using http_transport::tcp;

// Request line and header lines on top of the field bytes the limit counts.
constexpr std::size_t kHeadOverheadBytes = 16 * 1024;
// Connections taken from the listen queue in a row before the accepting
// thread looks at its other work (the stop, the pause after a failure).
constexpr int kAcceptBatch = 256;
// Listen queues on the server's port. The kernel caps each queue (somaxconn,
// often 4096) and drops connection attempts past it, which their peers
// retry only a second later; a burst of thousands spreads over the queues.
constexpr std::size_t kListenQueues = 4;
// Connections past the cap answered 503 at once, each open until its peer
// has read that (a moment, or the linger's two seconds): at most a
// thirty-second of the cap, a quarter of the descriptors the open-files
// limit leaves beside the cap, and this many, beyond it. Past those the
// descriptors kept for files and outbound connections would be at stake,
// and a connection is closed unanswered. Under a flood of newcomers the
// room is what answers them rather than resets them: each holds its place
// until its socket share first runs it, a moment that grows with the flood.
constexpr std::size_t kMostTurnedAway = 1024;

// The reactor of a socket share keeps a record (about 170 bytes) for every
// descriptor it watches, and keeps it for the next one once the descriptor
// closes, never freeing it: as many records as sockets were ever open at
// once in the share. Made one by one as connections come, those records lie
// among whatever else was allocated meanwhile, and once a burst of
// connections has closed, each keeps resident the page its freed
// neighbours left (measured: 9 to 10 MiB resident for 2 MiB of them after
// 10 000 connections). So the listener makes them ahead, a batch in one
// go whenever the share's sockets reach the records made: a batch takes
// its room in a few places rather than one record in each hole the burst
// has left so far. On the accepting thread only.
class ReactorStateReserve {
 public:
  explicit ReactorStateReserve(asio::io_context& context) : context_(context) {}

  // Before one more socket of the share is registered, `registered` being
  // open now.
  void before_registering(std::size_t registered) {
    if (registered < made_ || given_up_) return;
    grow(std::clamp(made_ / 4, kLeastBatch, kMostBatch));
  }

 private:
  static constexpr std::size_t kLeastBatch = 64;
  static constexpr std::size_t kMostBatch = 1024;

  // Registers `count` descriptors at once and lets them go again: the
  // reactor makes a record for each, then keeps them all for the sockets to
  // come. The descriptor is /dev/null, which the kernel cannot watch, so
  // the reactor takes it as often as asked without watching it, and
  // letting it go (release, not close) leaves it open.
  void grow(std::size_t count) {
    const int placeholder = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (placeholder < 0) return;  // out of descriptors: the records come one by one meanwhile
    held_.reserve(kMostBatch);
    for (std::size_t i = 0; i < count; ++i) {
      held_.emplace_back(context_);
      beast::error_code ec;
      held_.back().assign(placeholder, ec);
      if (ec) {
        // A reactor that watches it (or refuses it) keeps no record for
        // later this way: the records come one by one from here on.
        held_.pop_back();
        given_up_ = true;
        break;
      }
    }
    made_ += held_.size();
    for (auto& descriptor : held_) (void)descriptor.release();
    held_.clear();
    ::close(placeholder);
  }

  asio::io_context& context_;
  std::vector<asio::posix::basic_stream_descriptor<asio::io_context::executor_type>> held_;
  std::size_t made_ = 0;  // records made for the sockets of the share
  bool given_up_ = false;
};

// The cap on connections and the spool files they hold: `configured`, or by
// default, and at most, the connections' part of the open-files limit
// (host::runtime::split_open_files), so that outbound calls and everything
// else the process opens still find descriptors when every connection is
// taken.
std::size_t connection_cap(std::size_t configured) {
  std::size_t most = std::numeric_limits<std::size_t>::max();
  if (const std::optional<std::size_t> descriptors = host::runtime::open_files_limit()) {
    most = host::runtime::split_open_files(*descriptors).connections;
  }
  if (configured == 0) return most == std::numeric_limits<std::size_t>::max() ? std::size_t{1} << 20 : most;
  if (configured > most) {
    host::logger("web")->warn("VESK_HTTP_MAX_CONNECTIONS={} is above what the open-files limit leaves room for; "
                              "using {}",
                              configured, most);
    return most;
  }
  return configured;
}

// How many connections past `max_connections` are answered 503 at once
// (kMostTurnedAway). Their descriptors come from what neither the cap nor
// the outbound calls' share takes.
std::size_t turn_away_room(std::size_t max_connections) {
  std::size_t room = std::clamp<std::size_t>(max_connections / 32, 1, kMostTurnedAway);
  if (const std::optional<std::size_t> descriptors = host::runtime::open_files_limit()) {
    const std::size_t taken = max_connections + host::runtime::split_open_files(*descriptors).outbound;
    const std::size_t beside = *descriptors > taken ? *descriptors - taken : 0;
    room = std::clamp<std::size_t>(beside / 4, 1, room);
  }
  return room;
}

}  // namespace

struct HttpServer::Impl {
  ServerState server;
  std::vector<std::unique_ptr<AsioSocketShare>> shares;
  std::vector<ReactorStateReserve> reactor_states;  // one for each share, on the accepting thread
  // Accepting has a thread of its own: carriers busy with routes must
  // neither hold up new connections nor let a burst overflow the listen queue.
  struct AcceptingThread {
    asio::io_context context{1};
    http_transport::WorkGuard guard{context.get_executor()};
    std::thread thread;
  } accepting;
  // One listening socket per listen queue, all on the server's port.
  struct Listener {
    explicit Listener(asio::io_context& context) : acceptor(context), retry(context) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;  // the pause after a failure
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  std::size_t next_share = 0;
  bool polled = false;  // the carriers poll `shares`
  std::atomic<int> port{0};
  host::runtime::RateGate descriptors_logged{std::chrono::seconds(10)};

  host::runtime::ThreadMutex mutex;
  std::condition_variable_any changed;  // with mutex
  bool serving VESK_GUARDED_BY(mutex) = false;
  bool finished VESK_GUARDED_BY(mutex) = false;  // stop() has begun
  bool stopped VESK_GUARDED_BY(mutex) = false;   // stop() has drained or cut every connection
  // stop() cut requests: the carriers still poll the socket shares. Only the
  // one stop() that set `finished` touches it, and the destruction after it.
  bool cut_routes_pending = false;

  Impl(std::shared_ptr<const App> app, ServerSettings settings, std::shared_ptr<host::runtime::Executor> executor) {
    if (!app) throw std::invalid_argument("HTTP server needs an application");
    server.app = std::move(app);
    server.settings = settings;
    server.under_way.emplace(host::runtime::FairQueue::Spec{
        .point = host::runtime::ShedAt::requests_under_way,
        .what = "places among the requests under way",
        .capacity = settings.queue_limit,
    });
    http_transport::list_shedding_bounds(settings);
    server.limits.max_field_count = settings.max_header_count;
    server.limits.max_field_bytes = settings.max_header_bytes;
    server.proxies = TrustedProxies(settings.trusted_proxies, settings.trusted_proxy_header);
    server.max_head_bytes = settings.max_header_bytes + kHeadOverheadBytes + 2 * settings.max_header_count;
    server.shortest_timeout = std::chrono::seconds(std::max<long>(
        1, std::min({settings.read_timeout_seconds, settings.body_timeout_seconds, settings.write_timeout_seconds,
                     settings.keep_alive_seconds})));
    server.max_connections = connection_cap(settings.max_connections);
    server.new_peer_reserve = std::max<std::size_t>(1, server.max_connections / 10);
    server.turn_away_room = turn_away_room(server.max_connections);
    // A quarter of that room, at least one: kept for networks holding less
    // of it, and all one address past its own cap takes.
    server.turn_away_kept = std::max<std::size_t>(1, server.turn_away_room / 4);
    server.peer_turn_away_room = server.turn_away_kept;
    host::runtime::shedding_point(host::runtime::ShedAt::connections).set_bound(server.max_connections);
    host::runtime::shedding_point(host::runtime::ShedAt::spool_files).set_bound(server.spool_file_cap());
    host::runtime::shedding_point(host::runtime::ShedAt::connections_per_peer)
        .set_bound(settings.max_connections_per_peer);
    // Where this server's heads wait follows what its own checks verify,
    // never what checks for a server before it (against another store of
    // clients, perhaps) left in the process's table.
    host::runtime::forget_verified_keys();
    if (!executor) {
      // An executor of its own (tests, tools): its queue's bound is the one
      // listed; `serve`'s is listed where the process's executor is made.
      // As many route jobs as there are places under way, their reserve
      // too, find room in it, and as many again: a route's job takes its
      // place once a carrier starts it, and one then waiting its turn for
      // a place holds no room in the queue.
      const std::size_t places =
          settings.queue_limit + host::runtime::FairQueue::reserve_of(std::max<std::size_t>(settings.queue_limit, 1));
      const std::size_t queued_jobs = 2 * places + settings.threads;
      executor = std::make_shared<host::runtime::Executor>(std::max<std::size_t>(settings.threads, 1), queued_jobs);
      host::runtime::shedding_point(host::runtime::ShedAt::executor_queue).set_bound(queued_jobs);
    }
    server.executor = std::move(executor);
    // Each share of the sockets is polled by one idle carrier at a time,
    // which reads a request and lets go before it runs the route. One per
    // four cores keeps up with the loopback; at most one per two carriers,
    // so carriers waiting for socket events never leave none for the jobs.
    const std::size_t asked = settings.socket_shares;
    std::size_t count = asked == 0 ? std::max(1u, std::thread::hardware_concurrency() / 4) : asked;
    const std::size_t carriers = server.executor->thread_count();
    if (const std::size_t most = std::max<std::size_t>(1, carriers / 2); count > most) {
      if (asked != 0) {
        host::logger("web")->warn("VESK_HTTP_SOCKET_SHARES: {} socket shares asked for; at most one per two "
                                  "carriers ({} carriers), so {} are used",
                                  asked, carriers, most);
      } else {
        host::logger("web")->info("VESK_HTTP_SOCKET_SHARES: {} socket shares by default (one per four cores); at "
                                  "most one per two carriers ({} carriers), so {} are used",
                                  count, carriers, most);
      }
      count = most;
    }
    // An executor polls a bounded number of shares; more would be refused at
    // the start, so the server starts with as many as it takes and says so.
    if (count > host::runtime::Executor::kMaxSocketShares) {
      host::logger("web")->warn("VESK_HTTP_SOCKET_SHARES: {} socket shares asked for; the executor polls at most {}, "
                                "so {} are used",
                                asked == 0 ? count : asked, host::runtime::Executor::kMaxSocketShares,
                                host::runtime::Executor::kMaxSocketShares);
      count = host::runtime::Executor::kMaxSocketShares;
    }
    for (std::size_t i = 0; i < count; ++i) {
      shares.push_back(std::make_unique<AsioSocketShare>());
      reactor_states.emplace_back(shares.back()->context);
    }
  }

  void bind(const std::string& host, int requested) {
    try {
      auto& context = accepting.context;
      tcp::resolver resolver(context);
      const auto found = resolver.resolve(host, std::to_string(requested), tcp::resolver::passive);
      tcp::endpoint endpoint = found.begin()->endpoint();
      // The queues share the port, and a second server asking to share it
      // would be let in: a socket that does not share must be able to take
      // the port first, so a port in use still fails.
      if (endpoint.port() != 0) {
        tcp::acceptor alone(context);
        alone.open(endpoint.protocol());
        alone.set_option(tcp::acceptor::reuse_address(true));
        alone.bind(endpoint);
      }
      for (std::size_t i = 0; i < kListenQueues; ++i) {
        auto listener = std::make_unique<Listener>(context);
        tcp::acceptor& acceptor = listener->acceptor;
        acceptor.open(endpoint.protocol());
        // Lets a restart bind at once (past connections still closing).
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        const int on = 1;
        if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
          throw std::system_error(errno, std::generic_category());
        }
        http_transport::set_connection_options(acceptor.native_handle());
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
        // The listener is waited on; accept_waiting() itself must not wait.
        acceptor.non_blocking(true);
        // A requested port 0 is chosen by the first queue; the others join it.
        endpoint.port(acceptor.local_endpoint().port());
        listeners.push_back(std::move(listener));
      }
      port = endpoint.port();
    } catch (const std::exception&) {
      listeners.clear();
      throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(requested));
    }
  }

  // Waits until the listener has connections queued, then takes them. Each
  // goes to the socket share whose turn it is when it is taken, whichever
  // queue it came from.
  void accept(Listener& listener) {
    listener.acceptor.async_wait(tcp::acceptor::wait_read, [this, &listener](beast::error_code ec) {
      if (server.stopping) return;
      if (!ec) ec = accept_waiting(listener.acceptor);
      if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
        accept(listener);
        return;
      }
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        if (descriptors_logged.due()) {
          host::logger("web")->error("cannot accept connections: {} (open-files limit reached)", ec.message());
        }
      }
      // Out of descriptors, or another failure: pause rather than spin, then
      // go on accepting.
      listener.retry.expires_after(std::chrono::milliseconds(50));
      listener.retry.async_wait([this, &listener](beast::error_code wait_error) {
        if (!wait_error && !server.stopping) accept(listener);
      });
    });
  }

  // Connections go to the socket shares in turn. The turn passes only once
  // a connection was taken: an attempt that finds none keeps it, or quiet
  // arrivals (one per trip, each followed by an empty look for more) would
  // all land on every other share.
  AsioSocketShare& share_in_turn() { return *shares[next_share]; }
  void pass_turn() { next_share = (next_share + 1) % shares.size(); }

  // Takes the connections already queued one after the other, without a
  // trip through the reactor for each: a burst of thousands would otherwise
  // overflow the listen queue, and the kernel drops what does not fit (its
  // peers retry only a second later). Answers what ended the batch: nothing
  // (the batch is full), would_block (the queue is empty) or a failure.
  beast::error_code accept_waiting(tcp::acceptor& acceptor) {
    for (int i = 0; i < kAcceptBatch; ++i) {
      AsioSocketShare& target = share_in_turn();
      reactor_states[next_share].before_registering(target.sockets.load(std::memory_order_relaxed));
      Socket socket(target.context);
      tcp::endpoint peer;
      beast::error_code ec;
      acceptor.accept(socket, peer, ec);
      // A peer that left while queued is no failure of ours.
      if (ec == asio::error::connection_aborted) continue;
      if (ec) return ec;
      pass_turn();
      admit(target, std::move(socket), peer);
    }
    return {};
  }

  // The peer's address as its text: an IPv4 address printed here rather
  // than through the system's inet_ntop, whose sprintf stood out in the
  // accepting thread's time under a flood of connections.
  static std::string address_text(const asio::ip::address& address) {
    if (!address.is_v4()) return address.to_string();
    const asio::ip::address_v4::bytes_type bytes = address.to_v4().to_bytes();
    return ipv4_text({bytes[0], bytes[1], bytes[2], bytes[3]});
  }

  void admit(AsioSocketShare& target, Socket socket, const tcp::endpoint& peer) {
    std::string address = address_text(peer.address());
    std::shared_ptr<http_transport::Connection> to_close;
    std::optional<host::runtime::ShedAt> turned_away;
    bool on_trial = false;
    // Turned away past the cap, leaving their room there to this newcomer:
    // they go once the lock is let go, whatever becomes of it.
    struct LeavingAfter {
      std::array<std::shared_ptr<http_transport::Connection>, 2> connections;
      std::size_t count = 0;
      ~LeavingAfter() {
        for (std::size_t i = 0; i < count; ++i) http_transport::leave_for_newcomer(std::move(connections[i]));
      }
    } leaving;
    // With the room past the cap full, a newcomer of a network that wasted
    // nothing is not the one left unanswered: the one turned away that
    // brings least leaves it its room (ConnectionRoster::leaving_away_room),
    // weighed against what the newcomer's peer sent already: asked of the
    // kernel once, when a room is full, for one or both rooms.
    std::optional<std::size_t> brought;
    const auto make_away_room = [&](bool trial) VESK_REQUIRES(server.mutex) {
      if (!brought) brought = http_transport::unread_in(socket.native_handle());
      std::shared_ptr<http_transport::Connection> one = server.roster.leaving_away_room(trial, *brought);
      if (!one) return;
      http_transport::leaves_away_room(server, *one);
      leaving.connections[leaving.count++] = std::move(one);
    };
    // A peer past a cap is told to come back, while there is room to tell
    // it; past that room it is closed unanswered, as `socket` goes. A
    // network holding much of that room stops short of its last part, and a
    // peer past its own cap at its own part: past those, it is the one
    // hammering, and the rest is kept for others meeting the cap.
    const auto turn_away = [&](host::runtime::ShedAt at, std::size_t open, bool wasting = false,
                               bool trial = false) VESK_REQUIRES(server.mutex) {
      const bool of_peer = at == host::runtime::ShedAt::connections_per_peer;
      const std::size_t room = room_for_network(server.turn_away_room, server.turn_away_kept,
                                                server.peers.turned_away_from_network(address));
      const bool answered = server.turning_away < room &&
                            (!of_peer || server.peers.turned_away(address) < server.peer_turn_away_room);
      // On trial it is refused, and counted, only if its check finds no key.
      if (trial) {
        if (!answered) return false;
        ++server.on_trial;
        on_trial = true;
      } else {
        refuse_connection(at, address, open, answered, wasting);
      }
      if (!answered) return false;
      ++server.turning_away;
      server.peers.turning_away(address, of_peer);
      turned_away = at;
      return true;
    };
    {
      http_transport::BriefLock lock(server.mutex);
      const auto now = Clock::now();
      const std::size_t open = server.peers.open(address);
      // A trusted proxy carries the connections of every caller behind it.
      if (open >= server.settings.max_connections_per_peer && !server.proxies.trusts(address)) {
        if (!turn_away(host::runtime::ShedAt::connections_per_peer, open)) return;
      } else if (!has_room(open, address)) {
        // Room is made by closing the connection that brings least, if one
        // does; for a peer whose address or network wasted a slot lately,
        // only of those that waste slots too: re-opening what the server
        // closes takes no slot of a network that wastes none. A trusted
        // proxy's peers wasted what it did.
        const bool wasting = !server.proxies.trusts(address) && server.roster.wasted_lately(address, now);
        ConnectionRoster::Picked picked =
            server.pick_to_close(now, wasting ? ConnectionRoster::Among::marked : ConnectionRoster::Among::all);
        // With none to close, a newcomer of a network that wasted nothing is
        // asked its request first, while there is room for that: a client
        // key its route's check verifies takes the slot of a connection
        // without one (Connection::take_slot_on_trial).
        if (picked.connection) {
          log_room_made(picked.was_idle);
          to_close = std::move(picked.connection);
        } else {
          bool trial = false;
          if (!wasting) {
            if (server.on_trial >= server.trial_room()) make_away_room(true);
            if (server.turning_away >= server.turn_away_room) make_away_room(false);
            trial = server.on_trial < server.trial_room() &&
                    turn_away(host::runtime::ShedAt::connections, open, false, true);
          }
          if (!trial && !turn_away(host::runtime::ShedAt::connections, open, wasting)) return;
        }
      }
      server.peers.opened(address);
      ++server.live;
    }
    target.sockets.fetch_add(1, std::memory_order_relaxed);
    if (to_close) http_transport::close_to_make_room(std::move(to_close));
    http_transport::open_connection(server, target, std::move(socket), std::move(address), peer.port(), turned_away,
                                    on_trial);
  }

  // Under server.mutex: whether a connection from `address`, which holds
  // `open`, fits below the cap. Only a new peer may take the last
  // connections: one holding none, of a network not already holding as
  // many as are kept (many addresses of one network are no more new peers
  // than one address holding many). The connections' spool files take
  // descriptors from the same room.
  bool has_room(std::size_t open, const std::string& address) VESK_REQUIRES(server.mutex) {
    const std::size_t room =
        open == 0 ? room_for_network(server.max_connections, server.new_peer_reserve,
                                     server.peers.open_from_network(address))
                  : server.max_connections - server.new_peer_reserve;
    return server.descriptors() < room;
  }

  // Under server.mutex. A connection refused is counted at its load-shedding
  // point and logged, at most one line every ten seconds. One past a cap is
  // answered 503 with Retry-After (`answered`), or, when there is no room
  // left to answer it, closed before a byte of it is read.
  void refuse_connection(host::runtime::ShedAt at, const std::string& address, std::size_t open_from_peer,
                         bool answered, bool wasting) VESK_REQUIRES(server.mutex) {
    host::runtime::SheddingPoint& point = host::runtime::shedding_point(at);
    point.count_refusal();
    if (!server.cap_logged.due()) return;
    if (at == host::runtime::ShedAt::connections_per_peer) {
      host::logger("web")->warn("per-peer connection cap reached: {} open from {} ({} = {}); {} its new connection "
                                "({} refused so far)",
                                open_from_peer, address, point.setting(), server.settings.max_connections_per_peer,
                                answered ? "answering 503 to" : "closing unanswered", point.refused());
      return;
    }
    host::logger("web")->warn(
        "connection cap reached: {} open with their {} spool files, of {} ({}, the last {} kept for new peers), "
        "none {}waiting for a request or behind its pace to close; {} a connection from {}{} ({} refused so far)",
        server.held(), server.spool_files->open(), server.max_connections, point.setting(), server.new_peer_reserve,
        wasting ? "of a network that wasted slots " : "", answered ? "answering 503 to" : "closing unanswered",
        address, wasting ? ", whose network wasted a slot lately" : "", point.refused());
  }

  // Under server.mutex: the cap was reached and a connection closed to make
  // room; logged at most one line every ten seconds, with the cap's.
  void log_room_made(bool was_idle) VESK_REQUIRES(server.mutex) {
    if (!server.cap_logged.due()) return;
    host::logger("web")->info("connection cap reached: {} open with their {} spool files, of {} "
                              "(VESK_HTTP_MAX_CONNECTIONS); closing {} to make room for a new one",
                              server.held(), server.spool_files->open(), server.max_connections,
                              was_idle ? "the connection waiting longest for a request"
                                       : "the connection furthest behind its pace");
  }

  void serve() {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      serving = true;
    }
    host::runtime::add_idle_holder(server);
    asio::post(accepting.context, [this] {
      for (const auto& listener : listeners) accept(*listener);
    });
    run_accepting_thread();
    // Marked first: shares added before a failure are taken back at the stop.
    polled = true;
    for (auto& share : shares) server.executor->add_socket_share(*share);
  }

  void run_accepting_thread() {
    accepting.thread = std::thread([context = &accepting.context, name = "vesk-accept"] {
      // Named, so that a look at the process's threads (top -H, a debugger)
      // tells the accepting thread from the carriers.
      ::pthread_setname_np(::pthread_self(), name);
      // A failure escaping one handler must not end the process: the
      // handlers catch what they expect, this catches what they missed.
      while (true) {
        try {
          context->run();
          return;
        } catch (const std::exception& e) {
          host::logger("web")->error("{}: {}", name, e.what());
        }
      }
    });
  }

  std::size_t stop() {
    std::unique_lock lock(mutex);
    if (finished) {
      // Another caller is stopping: return once it is done.
      changed.wait(lock, [this]() VESK_REQUIRES(mutex) { return stopped; });
      return 0;
    }
    finished = true;
    const bool was_serving = serving;
    lock.unlock();
    // Stopping, it closes no connection for others' room any more.
    if (was_serving) host::runtime::remove_idle_holder(server);
    server.stopping = true;
    std::size_t cut = 0;
    if (was_serving) {
      asio::post(accepting.context, [this] {
        beast::error_code ignored;
        for (const auto& listener : listeners) {
          listener->acceptor.close(ignored);
          listener->retry.cancel();
        }
      });
      for (auto& share : shares) {
        asio::post(share->context, [share = share.get()] {
          const auto connections = share->connections;
          for (const auto& connection : connections) http_transport::stop_if_waiting(*connection);
        });
      }
      const auto grace = std::chrono::seconds(server.settings.shutdown_grace_seconds);
      bool drained = false;
      {
        std::unique_lock wait(server.mutex);
        drained = server.all_closed.wait_for(wait, grace, [this]() VESK_REQUIRES(server.mutex) { return server.live == 0; });
      }
      if (drained) {
        join_threads();
      } else {
        cut = cut_connections();
        host::logger("web")->warn("requests still in progress {} s after the stop began: {} cut", grace.count(),
                                  cut);
        // The carriers poll the socket shares until the server is destroyed:
        // the routes cut off still hold their connections, which hand their
        // last work to those shares when the routes return.
        cut_routes_pending = true;
      }
    } else {
      listeners.clear();
    }
    lock.lock();
    stopped = true;
    changed.notify_all();
    return cut;
  }

  // Ends every connection in its socket share; answers how many requests were in progress.
  std::size_t cut_connections() {
    std::vector<std::future<std::size_t>> counts;
    for (auto& share : shares) {
      auto counted = std::make_shared<std::promise<std::size_t>>();
      counts.push_back(counted->get_future());
      asio::post(share->context, [share = share.get(), counted] {
        std::size_t cut = 0;
        const auto connections = share->connections;
        for (const auto& connection : connections) cut += http_transport::cut(*connection) ? 1 : 0;
        counted->set_value(cut);
      });
    }
    std::size_t cut = 0;
    for (auto& count : counts) {
      // A share no carrier gets to in time (every carrier held by something
      // that blocks it) keeps its connections; the stop does not wait for it.
      if (count.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
        host::logger("web")->error("no carrier read a socket share in time: its connections were not cut");
        continue;
      }
      cut += count.get();
    }
    return cut;
  }

  // What each connection waiting for its next request holds, gathered in
  // each socket share.
  std::vector<std::size_t> kept_between_requests() {
    std::vector<std::future<std::vector<std::size_t>>> parts;
    for (auto& share : shares) {
      auto part = std::make_shared<std::promise<std::vector<std::size_t>>>();
      parts.push_back(part->get_future());
      asio::post(share->context, [share = share.get(), part] {
        std::vector<std::size_t> kept;
        for (const auto& connection : share->connections) {
          if (const auto bytes = http_transport::kept_between_requests(*connection)) kept.push_back(*bytes);
        }
        part->set_value(std::move(kept));
      });
    }
    std::vector<std::size_t> kept;
    for (auto& part : parts) {
      const std::vector<std::size_t> of_share = part.get();
      kept.insert(kept.end(), of_share.begin(), of_share.end());
    }
    return kept;
  }

  void join_threads() {
    accepting.guard.reset();
    accepting.context.stop();
    if (accepting.thread.joinable()) accepting.thread.join();
    // No carrier polls a share once it is removed; stopped before that, its
    // poll would return at once and a carrier would take it up again.
    if (polled) {
      for (auto& share : shares) server.executor->remove_socket_share(*share);
      polled = false;
    }
    for (auto& share : shares) {
      share->guard.reset();
      share->context.stop();
    }
    listeners.clear();
  }

  // After a stop that cut requests: waits for their routes to return (their
  // connections refer to this server), then takes the socket shares back.
  void finish_cut_routes() {
    if (!cut_routes_pending) return;
    {
      std::unique_lock wait(server.mutex);
      server.all_closed.wait(wait, [this]() VESK_REQUIRES(server.mutex) { return server.live == 0; });
    }
    join_threads();
    cut_routes_pending = false;
  }

  void wait_until_stopped() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this]() VESK_REQUIRES(mutex) { return stopped; });
  }
};

HttpServer::HttpServer(std::shared_ptr<const App> app, ServerSettings settings,
                       std::shared_ptr<host::runtime::Executor> executor)
    : impl_(std::make_unique<Impl>(std::move(app), settings, std::move(executor))) {}

HttpServer::~HttpServer() {
  stop();
  impl_->finish_cut_routes();
}

int HttpServer::start(const std::string& host, int port) {
  impl_->bind(host, port);
  impl_->serve();
  return impl_->port;
}

void HttpServer::listen(const std::string& host, int port) {
  impl_->bind(host, port);
  host::logger("web")->info("serving HTTP on {}:{}", host, impl_->port.load());
  impl_->serve();
  impl_->wait_until_stopped();
}

int HttpServer::port() const noexcept { return impl_->port; }

std::size_t HttpServer::stop() { return impl_->stop(); }

std::vector<std::size_t> HttpServer::kept_between_requests() const { return impl_->kept_between_requests(); }

}  // namespace vesk::web
