#include "web/client_presence.hpp"

#include "host/queue/caller_scope.hpp"

#include <poll.h>
#include <sys/socket.h>

namespace vesk::web {
namespace {

thread_local int t_client_socket = -1;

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

ClientPresence current_client_presence() { return ClientPresence(t_client_socket); }

ServingClient::ServingClient(int socket)
    : previous_(t_client_socket),
      caller_(std::make_unique<host::queue::CallerScope>(
          std::make_shared<host::queue::Caller>([presence = ClientPresence(socket)] { return presence.gone(); }))) {
  t_client_socket = socket;
}

ServingClient::~ServingClient() { t_client_socket = previous_; }

}  // namespace vesk::web
