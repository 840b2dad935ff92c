#include "web/http_connection_impl.hpp"

#include "host/runtime/memory_budget.hpp"
#include "web/trusted_proxies.hpp"

#include <boost/asio/post.hpp>

#include <mutex>

namespace vesk::web::http_transport {
namespace {

// The strings of a head up to this size are kept for the connection's next one.
constexpr std::size_t kKeptHeadBytes = 16 * 1024;

}  // namespace

Connection::~Connection() {
  std::lock_guard lock(server_.mutex);
  server_.peers.closed(peer_address_);
  if (--server_.live == 0) server_.all_closed.notify_all();
}

// On the connection's own thread from here on.
void Connection::start() {
  if (server_.stopping) {
    close_now();
    return;
  }
  socket_share_.connections.insert(shared_from_this());
  peer_owner_ = host::runtime::MemoryBudget::address_owner(address_share_key(peer_address_));
  incoming_.room_held = host::runtime::Permit(host::runtime::HeldFor::request_body, peer_owner_);
  beast::error_code ignored;
  // Small JSON answers must not wait for Nagle's algorithm.
  socket_.set_option(tcp::no_delay(true), ignored);
  // Until its first byte a new connection is idle like a kept-alive one;
  // from that byte on the whole head must arrive within the read time.
  set_deadline(std::chrono::seconds(server_.settings.keep_alive_seconds));
  incoming_.head_started = false;
  read_head();
}

// Forgets the request just served; in the socket share, or on the carrier
// of the route that owns the connection.
void Connection::reset_request() {
  phase_.enter(Phase::head);
  presence_.reset();
  keep_request_room();
  // Made anew where it stands rather than assigned a fresh one member by
  // member; a new request allocates nothing, so nothing can fail between
  // the two.
  std::destroy_at(&request_);
  std::construct_at(&request_);
  outgoing_.shape = AnswerShape{};
  linger_after_ = false;
  incoming_.body_held.release();
  incoming_.spooled = {};
  outgoing_.let_go();
  // Between requests no body room is kept, and of the read buffer and the
  // answer's room only what a small head and answer take.
  give_back_room(incoming_.body);
  outgoing_.head.clear();
  if (outgoing_.head.capacity() > kKeptIdleBytes) give_back_room(outgoing_.head);
  if (incoming_.buffer.size() == 0 && incoming_.buffer.capacity() > kKeptIdleBytes) incoming_.buffer.shrink_to_fit();
  incoming_.head_started = incoming_.buffer.size() > 0;
  // Between requests the buffer is the connection's, counted against its address.
  incoming_.room_held.move_to(peer_owner_);
  count_read_room(false);
}

// The next request is read into the strings of this one: its head unless
// that grew large, so a connection idle between requests holds little
// memory.
void Connection::keep_request_room() {
  std::size_t room = request_.path.capacity() + request_.headers.size() * sizeof(Headers::Entry);
  for (const auto& [name, value] : request_.headers) room += name.capacity() + value.capacity();
  if (room > kKeptHeadBytes) return;
  incoming_.head.target = std::move(request_.path);
  incoming_.head.headers = std::move(request_.headers);
}

// Waits for the next request on a kept-alive connection.
void Connection::await_request() {
  if (server_.stopping) {
    close_now();
    return;
  }
  reset_request();
  set_deadline(std::chrono::seconds(incoming_.head_started ? server_.settings.read_timeout_seconds
                                                  : server_.settings.keep_alive_seconds));
  read_head();
}

void Connection::finish_request() {
  if (phase_.is(Phase::closed)) return;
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

void open_connection(ServerState& server, AsioSocketShare& share, Socket socket, std::string peer_address, int peer_port) {
  auto connection = std::make_shared<Connection>(server, share, std::move(socket), std::move(peer_address), peer_port);
  asio::post(share.context, [connection] { connection->start(); });
}

void stop_if_waiting(Connection& connection) { connection.stop_if_waiting(); }

bool cut(Connection& connection) { return connection.cut(); }

void list_shedding_bounds(const ServerSettings& settings) {
  using host::runtime::shedding_point;
  using host::runtime::ShedAt;
  shedding_point(ShedAt::requests_under_way).set_bound(settings.queue_limit);
  shedding_point(ShedAt::body_bytes).set_bound(settings.max_body_bytes);
  shedding_point(ShedAt::public_body_bytes).set_bound(settings.max_public_body_bytes);
  shedding_point(ShedAt::compressed_body_growth).set_bound(kMostInflateRatio);
}

}  // namespace vesk::web::http_transport
