#include "web/client_presence.hpp"

#include "host/queue/fiber.hpp"

#include <poll.h>
#include <sys/socket.h>

namespace vesk::web {
namespace {

// The socket of the request being served. It follows the route's fiber: a
// thread_local would be read by whichever fiber its carrier runs next. Held
// as socket + 1, so the slot's initial zero means "none".
host::queue::FiberSlot& client_socket_slot() {
  static host::queue::FiberSlot slot;
  return slot;
}

int client_socket() { return static_cast<int>(client_socket_slot().get()) - 1; }

void set_client_socket(int socket) { client_socket_slot().set(static_cast<std::uintptr_t>(socket + 1)); }

}  // namespace

bool ClientPresence::gone() const {
  if (socket_ < 0) return false;
  pollfd p{socket_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0) return true;
  // Readable: either the peer's next request (pipelined) or its close.
  char byte = 0;
  return ::recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

ClientPresence current_client_presence() { return ClientPresence(client_socket()); }

ServingClient::ServingClient(int socket) : previous_(client_socket()) { set_client_socket(socket); }

ServingClient::~ServingClient() { set_client_socket(previous_); }

}  // namespace vesk::web
