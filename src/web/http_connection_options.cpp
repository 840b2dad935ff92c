#include "web/http_connection_impl.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace vesk::web::http_transport {

// Set once on each listening socket, whose accepted sockets start with
// them: two system calls less for every connection of a burst.
void set_connection_options(int listener) {
  // Small JSON answers must not wait for Nagle's algorithm.
  const int on = 1;
  if (::setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    throw std::system_error(errno, std::generic_category(), "TCP_NODELAY");
  }
  // The kernel queues at most this much of an answer that is not yet on its
  // way: what a peer that does not read leaves behind stays where it is (a
  // constant document's one buffer, a spool file) rather than in a send
  // queue that would grow to megabytes for every such peer. Bytes in flight
  // are not bounded by it, so a fast reader far away is not slowed.
  const int unsent = static_cast<int>(kUnsentQueueBytes);
  if (::setsockopt(listener, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent) != 0) {
    throw std::system_error(errno, std::generic_category(), "TCP_NOTSENT_LOWAT");
  }
}

}  // namespace vesk::web::http_transport
