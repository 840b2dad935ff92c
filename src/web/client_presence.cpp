#include "web/client_presence.hpp"

#include "host/queue/caller_scope.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <string_view>

namespace vesk::web {
namespace {

thread_local int t_client_socket = -1;
thread_local PresenceProbe* t_probe = nullptr;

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

ClientPresence current_client_presence() { return ClientPresence(t_client_socket, t_probe); }

ServingClient::ServingClient(int socket, bool interim_allowed)
    : previous_(t_client_socket),
      previous_probe_(t_probe),
      probe_{interim_allowed, false},
      caller_(std::make_unique<host::queue::CallerScope>(std::make_shared<host::queue::Caller>(
          [presence = ClientPresence(socket, &probe_)] { return presence.gone(); }))) {
  t_client_socket = socket;
  t_probe = &probe_;
}

ServingClient::~ServingClient() {
  t_client_socket = previous_;
  t_probe = previous_probe_;
}

}  // namespace vesk::web
