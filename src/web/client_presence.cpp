#include "web/client_presence.hpp"

#include "host/queue/caller_scope.hpp"
#include "host/queue/fiber.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <string_view>

namespace vesk::web {
namespace {

// The request being served. It follows the route's fiber: a thread_local
// would be read by whichever fiber its carrier runs next.
host::queue::FiberSlot& serving_slot() {
  static host::queue::FiberSlot slot;
  return slot;
}

ServingClient* serving() { return reinterpret_cast<ServingClient*>(serving_slot().get()); }

void set_serving(ServingClient* client) { serving_slot().set(reinterpret_cast<std::uintptr_t>(client)); }

constexpr std::string_view kProcessing = "HTTP/1.1 102 Processing\r\n\r\n";

bool peer_gone(PresenceProbe& probe) {
  // Held while the socket is looked at, so the request cannot end (and the
  // socket pass to the connection's next request) in between.
  std::lock_guard lock(probe.mutex);
  if (probe.ended || probe.socket < 0) return false;
  pollfd p{probe.socket, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  if ((p.revents & POLLRDHUP) != 0 && probe.interim_allowed && !probe.interim_sent && !probe.answering) {
    probe.interim_sent = true;
    (void)::send(probe.socket, kProcessing.data(), kProcessing.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return false;
}

// Everything one request's presence needs, in one allocation per request:
// the probe, and the caller that asks it, live and go together (the
// request's fan-out items may hold either after the request is over).
struct Served {
  PresenceProbe probe;
  host::queue::Caller caller{[this] { return peer_gone(probe); }};
};

}  // namespace

bool ClientPresence::gone() const { return probe_ && peer_gone(*probe_); }

ClientPresence current_client_presence() {
  ServingClient* client = serving();
  return client != nullptr ? ClientPresence(client->probe_) : ClientPresence();
}

ServingClient::ServingClient(int socket, bool interim_allowed) : previous_(serving()) {
  auto served = std::make_shared<Served>();
  served->probe.socket = socket;
  served->probe.interim_allowed = interim_allowed;
  probe_ = std::shared_ptr<PresenceProbe>(served, &served->probe);
  caller_.emplace(std::shared_ptr<host::queue::Caller>(served, &served->caller));
  set_serving(this);
}

ServingClient::~ServingClient() {
  set_serving(previous_);
  std::lock_guard lock(probe_->mutex);
  probe_->ended = true;
}

void ServingClient::answering() {
  std::lock_guard lock(probe_->mutex);
  probe_->answering = true;
}

}  // namespace vesk::web
