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

}  // namespace

bool ClientPresence::gone() const {
  if (!probe_) return false;
  // Held while the socket is looked at, so the request cannot end (and the
  // socket pass to the connection's next request) in between.
  std::lock_guard lock(probe_->mutex);
  if (probe_->ended || probe_->socket < 0) return false;
  pollfd p{probe_->socket, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  if ((p.revents & POLLRDHUP) != 0 && probe_->interim_allowed && !probe_->interim_sent && !probe_->answering) {
    probe_->interim_sent = true;
    (void)::send(probe_->socket, kProcessing.data(), kProcessing.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return false;
}

ClientPresence current_client_presence() {
  ServingClient* client = serving();
  return client != nullptr ? ClientPresence(client->probe_) : ClientPresence();
}

ServingClient::ServingClient(int socket, bool interim_allowed)
    : previous_(serving()), probe_(std::make_shared<PresenceProbe>()) {
  probe_->socket = socket;
  probe_->interim_allowed = interim_allowed;
  caller_ = std::make_unique<host::queue::CallerScope>(
      std::make_shared<host::queue::Caller>([presence = ClientPresence(probe_)] { return presence.gone(); }));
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
