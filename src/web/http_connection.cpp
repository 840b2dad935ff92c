#include "web/http_connection_impl.hpp"

#include "host/logging.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/spool.hpp"
#include "web/brief_lock.hpp"
#include "web/trusted_proxies.hpp"

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>

namespace vesk::web::http_transport {
namespace {

// A connection the listener counted (open_connection) is gone, whether it
// was ever made or not: what it was counted in is given back, once.
void count_gone(ServerState& server, AsioSocketShare& share, const std::string& address,
                std::optional<host::runtime::ShedAt> turned_away) VESK_REQUIRES(server.mutex) {
  server.peers.closed(address);
  if (turned_away) server.turned_away_closed(address, *turned_away);
  share.sockets.fetch_sub(1, std::memory_order_relaxed);
  if (--server.live == 0) server.all_closed.notify_all();
}

}  // namespace

std::size_t head_strings_room(const std::string& target, const Headers& headers) noexcept {
  std::size_t room = heap_room(target) + headers.size() * sizeof(Headers::Entry);
  for (const auto& [name, value] : headers) room += heap_room(name) + heap_room(value);
  return room;
}

Connection::~Connection() {
  BriefLock lock(server_.mutex);
  if (server_.roster.forget(place_)) --server_.leaving;
  if (on_trial_ && !left_away_room_) --server_.on_trial;
  count_gone(server_, socket_share_, peer_address_, left_away_room_ ? std::nullopt : turned_away_);
}

void Connection::leaves_away_room(ServerState& server) {
  if (left_away_room_ || !turned_away_) return;
  left_away_room_ = true;
  server.turned_away_closed(peer_address_, *turned_away_);
  if (on_trial_) --server.on_trial;
}

// On the connection's own thread from here on.
void Connection::start() {
  if (server_.stopping) {
    close_now();
    return;
  }
  socket_share_.connections.insert(shared_from_this());
  place_.belongs_to(weak_from_this(), socket_.native_handle());
  incoming_.room_held = host::runtime::Permit(host::runtime::HeldFor::request_body, peer_owner_);
  incoming_.head_held = host::runtime::Permit(host::runtime::HeldFor::request_body, peer_owner_);
  if (on_trial_) {
    // Past the cap, on trial: its head is read, within a short time of its
    // own, and held nowhere a slot could be made of.
    server_.roster.on_trial(place_);
    set_deadline(ServerState::kTrialHeadTime);
    incoming_.head_started = false;
    read_head();
    return;
  }
  if (turned_away_) {
    answer_turned_away();
    return;
  }
  // At the cap it is judged without the grace while its address or
  // network wastes slots (one turned away never competes for a slot).
  server_.roster.comes_from(place_, peer_address_, Clock::now());
  // Its socket options came with it from the listener (set_connection_options).
  // Until its first byte a new connection is idle like a kept-alive one;
  // from that byte on the whole head must arrive within the read time.
  set_deadline(std::chrono::seconds(server_.settings.keep_alive_seconds));
  incoming_.head_started = false;
  read_head();
}

Response Connection::turned_away_answer(host::runtime::ShedAt at) const {
  const bool of_peer = at == host::runtime::ShedAt::connections_per_peer;
  const std::size_t bound = of_peer ? server_.settings.max_connections_per_peer : server_.max_connections;
  const std::string detail = std::string(of_peer ? "Too many connections are open from this address ("
                                                 : "Too many connections are open (") +
                             host::runtime::named_bound(at, bound) + "); try again shortly";
  return stop_answer(host::runtime::StopReason::permits_taken, detail).to_response();
}

// Past the cap, with no connection bringing little enough to close in its
// place, or past its peer's own cap: told so, whatever it sends, rather than
// reset; at once, or, on trial, once its head or its check says it cannot
// take a slot (counted then: the listener let it try).
void Connection::answer_turned_away() {
  if (on_trial_) {
    host::runtime::SheddingPoint& point = host::runtime::shedding_point(*turned_away_);
    point.count_refusal();
    std::lock_guard lock(server_.mutex);
    // Asked and answered: its room among those on trial is free for the
    // next, while it lingers as any other turned away.
    // Its room went to a newcomer while its head was checked (counted
    // there no more): it goes once its 503 is sent, holding no descriptor
    // past the room.
    if (left_away_room_) {
      leave_at_once_ = true;
    } else {
      --server_.on_trial;
    }
    on_trial_ = false;
    if (server_.cap_logged.due()) {
      host::logger("web")->warn("connection cap reached: {} open, of {} ({}), none waiting for a request or behind "
                                "its pace to close, and no client key verified on its request; answering 503 to a "
                                "connection from {} ({} refused so far)",
                                server_.held(), server_.max_connections, point.setting(), peer_address_,
                                point.refused());
    }
  }
  // From its answer on it brings nothing more (ConnectionRoster::leaving_away_room).
  server_.roster.lingers_turned_away(place_);
  // No request read: the answer has no request's shape to take.
  if (served_ == 0) outgoing_.begin(AnswerShape{}, peer_owner_);
  answer_and_close(turned_away_answer(*turned_away_));
}

// On trial, its head in: its route's check says whether it names a key
// that verifies. A route that checks no head verifies none.
void Connection::check_on_trial() {
  // Its head is in: no newcomer takes its room past the cap while its
  // key is checked.
  server_.roster.trial_head_in(place_);
  if (HeadCheck check = server_.app->head_check(request_)) {
    check_head(std::move(check));
    return;
  }
  answer_turned_away();
}

// On trial, its check verified its key: it takes a slot below the cap, if
// one came free meanwhile, or the slot of the connection without a key
// verified on it that brings least. False when every connection holds one.
bool Connection::take_slot_on_trial() {
  std::shared_ptr<Connection> to_close;
  {
    std::lock_guard lock(server_.mutex);
    // Its room past the cap went to a newcomer as its head came.
    if (left_away_room_) return false;
    if (server_.descriptors() + server_.new_peer_reserve >= server_.max_connections) {
      ConnectionRoster::Picked picked = server_.roster.pick_keyless(Clock::now());
      if (!picked.connection) return false;
      ++server_.leaving;
      to_close = std::move(picked.connection);
    }
    server_.turned_away_closed(peer_address_, *turned_away_);
    turned_away_.reset();
    --server_.on_trial;
    on_trial_ = false;
  }
  server_.roster.admitted(place_);
  server_.roster.comes_from(place_, peer_address_, Clock::now());
  if (to_close) {
    http_transport::close_to_make_room(std::move(to_close));
    if (server_.room_made_logged.due()) {
      host::logger("web")->info("connection cap reached: closing a connection with no verified client key to make "
                                "room for a caller whose key was verified");
    }
  }
  return true;
}

// Forgets the request just served; in the socket share, or on the carrier
// of the route that owns the connection, under the hand-over lock.
void Connection::reset_request() {
  phase_.enter(Phase::head);
  presence_.reset();
  keep_request_room();
  // Made anew where it stands rather than assigned a fresh one member by
  // member; a new request allocates nothing, so nothing can fail between
  // the two.
  std::destroy_at(&request_);
  std::construct_at(&request_);
  linger_after_ = false;
  body_.let_go();
  incoming_.read.forget();
  // Between requests no body room is kept, no read buffer unless bytes of
  // the next request are in it already (wait_for_head makes one when they
  // come), and of the answer's room only what a usual head takes.
  outgoing_.between_requests();
  if (incoming_.buffer.size() == 0) incoming_.buffer.shrink_to_fit();
  incoming_.head_started = incoming_.buffer.size() > 0;
  // Between requests the buffer is the connection's, counted against its
  // address, and no key is claimed.
  incoming_.claim.release();
  incoming_.room_held.move_to(peer_owner_);
  count_read_room(false);
  // The strings kept are a usual head's, which every connection may keep.
  incoming_.head_held.release();
  incoming_.head_held.move_to(peer_owner_);
}

// The next request is read into the strings of this one: its head unless
// that grew large, so a connection idle between requests holds little
// memory.
void Connection::keep_request_room() {
  if (head_strings_room(request_.path, request_.headers) > kKeptHeadBytes) return;
  incoming_.head.target = std::move(request_.path);
  incoming_.head.headers = std::move(request_.headers);
}

// Waits for the next request on a kept-alive connection.
void Connection::await_request() {
  if (server_.stopping) {
    close_now();
    return;
  }
  {
    std::lock_guard lock(handover_.mutex);
    reset_request();
  }
  set_deadline(std::chrono::seconds(incoming_.head_started ? server_.settings.read_timeout_seconds
                                                  : server_.settings.keep_alive_seconds));
  read_head();
}

// The connection itself, the strings of its last head kept for the next,
// its read buffer and its answer head's room: what it holds between requests.
std::size_t Connection::kept_bytes() const {
  return sizeof(Connection) + incoming_.buffer.capacity() + outgoing_.kept_room() +
         head_strings_room(incoming_.head.target, incoming_.head.headers) + heap_room(incoming_.head.method) +
         heap_room(peer_address_);
}

// In the socket share. A connection whose route waits for its next request
// from the route's carrier passed its state over under the hand-over lock.
std::optional<std::size_t> Connection::kept_between_requests() {
  std::lock_guard lock(handover_.mutex);
  if (!phase_.is(Phase::head) || incoming_.head_started || served_ == 0) return std::nullopt;
  return kept_bytes();
}

void Connection::finish_request() {
  if (phase_.is(Phase::closed)) return;
  if (leave_at_once_) {
    close_now();
    return;
  }
  if (!keep_alive_ || server_.stopping) {
    // The peer may have sent more already (requests pipelined past the
    // keep-alive cap): closing with them unread would reset the connection
    // and destroy answers it has not read yet. The answer owed is sent,
    // nothing more is read, and the rest is drained for a moment.
    if (linger_after_ || (!keep_alive_ && !server_.stopping)) {
      linger();
    } else {
      close_now();
    }
    return;
  }
  await_request();
}

void AsioSocketShare::interrupt() {
  asio::post(context, [] {});
}

void open_connection(ServerState& server, AsioSocketShare& share, Socket socket, std::string peer_address, int peer_port,
                     std::optional<host::runtime::ShedAt> turned_away, bool on_trial) {
  // The connection is made in its share, on a carrier, not on the accepting
  // thread, whose allocations are then few: the reactor's state for each
  // socket, kept for reuse once the socket closes, is made there ahead in
  // batches (the listener's ReactorStateReserve) rather than left among the
  // freed room of every closed connection, keeping a burst's pages resident.
  asio::post(share.context, [&server, &share, socket = std::move(socket), peer_address = std::move(peer_address),
                             peer_port, turned_away, on_trial]() mutable {
    std::shared_ptr<Connection> connection;
    try {
      connection = std::make_shared<Connection>(server, share, std::move(socket), peer_address, peer_port, turned_away,
                                                on_trial);
    } catch (const std::exception& e) {
      // No memory for it: the peer's socket closes, and it counts as closed.
      host::logger("web")->error("connection from {} closed: {}", peer_address, e.what());
      std::lock_guard lock(server.mutex);
      if (on_trial) --server.on_trial;
      count_gone(server, share, peer_address, turned_away);
      return;
    }
    connection->start();
  });
}

const std::string& peer_address(const Connection& connection) noexcept { return connection.peer_address(); }

namespace {

// A slot in `server`'s spool file count while the connections it holds
// (`connections`) and the descriptors counted there are short of
// spool_file_cap().
host::runtime::DescriptorSlot descriptor_slot(ServerState& server, std::size_t& connections) VESK_EXCLUDES(server.mutex) {
  {
    std::lock_guard lock(server.mutex);
    connections = server.held();
  }
  const std::size_t cap = server.spool_file_cap();
  return host::runtime::DescriptorSlot::take(server.spool_files, cap > connections ? cap - connections : 0);
}

}  // namespace

host::runtime::DescriptorSlot ServerState::take_socket_watch_slot() { return take_free_spool_file_slot(); }

host::runtime::DescriptorSlot ServerState::take_free_spool_file_slot() {
  std::size_t connections = 0;
  return descriptor_slot(*this, connections);
}

ConnectionRoster::Picked ServerState::pick_to_close(Clock::time_point now, ConnectionRoster::Among among) {
  ConnectionRoster::Picked picked = roster.pick(now, among);
  if (!picked.connection) return picked;
  if (picked.wasted) slot_wasted(peer_address(*picked.connection), now);
  ++leaving;
  return picked;
}

ServerState::TakenBack ServerState::close_bringing_least(std::size_t most, host::runtime::ShedAt why,
                                                         ConnectionRoster::Among among) {
  // A bound on the connections closed at once, so the lock every accept
  // takes is held briefly; a caller lacking more asks again.
  constexpr std::size_t kMostAtOnce = 64;
  std::array<std::shared_ptr<Connection>, kMostAtOnce> picked;
  std::size_t count = 0;
  std::size_t told = 0;
  bool idle_only = true;
  if (stopping) return {};
  {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    for (; count < std::min(most, kMostAtOnce); ++count) {
      ConnectionRoster::Picked one = pick_to_close(now, among);
      if (!one.connection) break;
      idle_only = idle_only && one.was_idle;
      told += one.told ? 1 : 0;
      picked[count] = std::move(one.connection);
    }
  }
  TakenBack taken{.bytes = 0, .connections = count};
  for (std::size_t i = 0; i < count; ++i) {
    taken.bytes += give_back_own_memory(*picked[i]);
    close_to_make_room(std::move(picked[i]), why);
  }
  if (count > 0 && room_made_logged.due()) {
    host::logger("web")->info("closing {} connection{} {} to make room for a caller's work{}", count,
                              count == 1 ? "" : "s",
                              idle_only ? "waiting for a request" : "waiting for a request or behind their pace",
                              told == 0 ? std::string()
                                        : fmt::format(" ({} of them answered 503 to come back)", told));
  }
  return taken;
}

std::size_t ServerState::take_back(std::size_t bytes, bool for_verified) noexcept {
  const auto among = for_verified ? ConnectionRoster::Among::settled : ConnectionRoster::Among::idle;
  std::size_t given = 0;
  // A bounded batch at a time, until enough is given back or none brings
  // little enough.
  while (given < bytes) {
    TakenBack taken;
    try {
      taken = close_bringing_least((bytes - given + kConnectionOwnBytes - 1) / kConnectionOwnBytes,
                                   host::runtime::ShedAt::memory_total, among);
    } catch (const std::exception&) {
      break;  // a log line that failed: what was closed is closed
    }
    if (taken.connections == 0) break;
    given += taken.bytes;
  }
  return given;
}

host::runtime::DescriptorSlot ServerState::take_spool_file_slot() {
  std::size_t connections = 0;
  host::runtime::DescriptorSlot slot = descriptor_slot(*this, connections);
  // Connections bringing nothing give up their descriptors before a body or
  // an answer is refused a file: below the cap as at it.
  // As many as lacking, a bounded batch at a time, until none brings
  // little enough.
  const std::size_t cap = spool_file_cap();
  while (!slot) {
    const std::size_t counted = connections + spool_files->open();
    if (close_bringing_least(counted >= cap ? counted - cap + 1 : 1, host::runtime::ShedAt::connections).connections ==
        0) {
      break;
    }
    slot = descriptor_slot(*this, connections);
  }
  if (!slot) {
    host::runtime::spool().refuse_open_files(
        std::to_string(connections) + " connections and " + std::to_string(spool_files->open()) +
        " spool files open, at most " + std::to_string(cap) + " with a new file: VESK_HTTP_MAX_CONNECTIONS = " +
        std::to_string(max_connections) + " less the room kept for connections");
  }
  return slot;
}

void stop_if_waiting(Connection& connection) { connection.stop_if_waiting(); }

void leaves_away_room(ServerState& server, Connection& connection) { connection.leaves_away_room(server); }

void leave_for_newcomer(std::shared_ptr<Connection> connection) { connection->leave_for_newcomer(); }

void close_to_make_room(std::shared_ptr<Connection> connection, host::runtime::ShedAt why) {
  connection->close_to_make_room(why);
}

std::size_t give_back_own_memory(Connection& connection) noexcept { return connection.give_back_own_memory(); }

bool cut(Connection& connection) { return connection.cut(); }

std::optional<std::size_t> kept_between_requests(Connection& connection) {
  return connection.kept_between_requests();
}

void list_shedding_bounds(const ServerSettings& settings) {
  using host::runtime::shedding_point;
  using host::runtime::ShedAt;
  shedding_point(ShedAt::body_bytes).set_bound(settings.max_body_bytes);
  shedding_point(ShedAt::public_body_bytes).set_bound(settings.max_public_body_bytes);
  shedding_point(ShedAt::compressed_body_growth).set_bound(kMostInflateRatio);
}

}  // namespace vesk::web::http_transport
