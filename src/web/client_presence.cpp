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
  if (socket_ < 0) return false;
  pollfd p{socket_, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  if ((p.revents & POLLRDHUP) != 0 && probe_ != nullptr && probe_->allowed && !probe_->sent.exchange(true)) {
    (void)::send(socket_, kProcessing.data(), kProcessing.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  return false;
}

ClientPresence current_client_presence() {
  ServingClient* client = serving();
  // The probe is shared by every look at this request, wherever it is taken.
  return client != nullptr ? ClientPresence(client->socket_, &client->probe_)
                           : ClientPresence();
}

ServingClient::ServingClient(int socket, bool interim_allowed)
    : socket_(socket),
      previous_(serving()),
      probe_{interim_allowed, false},
      caller_(std::make_unique<host::queue::CallerScope>(std::make_shared<host::queue::Caller>(
          [presence = ClientPresence(socket, &probe_)] { return presence.gone(); }))) {
  set_serving(this);
}

ServingClient::~ServingClient() { set_serving(previous_); }

}  // namespace vesk::web
