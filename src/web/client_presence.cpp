#include "web/client_presence.hpp"

#include <poll.h>

namespace vesk::web {
namespace {

thread_local int t_client_socket = -1;

}  // namespace

bool ClientPresence::gone() const {
  if (socket_ < 0) return false;
  // The end of the peer's stream alone says nothing: a client may send its
  // request, shut its side for writing and still read the answer. Only a
  // reset (or a socket closed both ways) means nobody will read.
  pollfd p{socket_, 0, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

ClientPresence current_client_presence() { return ClientPresence(t_client_socket); }

ServingClient::ServingClient(int socket) : previous_(t_client_socket) { t_client_socket = socket; }

ServingClient::~ServingClient() { t_client_socket = previous_; }

}  // namespace vesk::web
