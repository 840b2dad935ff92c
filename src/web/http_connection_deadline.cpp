#include "web/http_connection_impl.hpp"

namespace vesk::web::http_transport {

// No transfer is cut for being slow: a body past its first piece waits on
// disk, and so does an answer its peer does not take, so neither holds
// anyone's memory. A connection ends only by its own timeouts (head, body,
// write, keep-alive) or its peer.

void Connection::arm(Clock::time_point at) {
  clock_.armed = at;
  clock_.timer.expires_at(at);
  clock_.timer.async_wait(in_storage(clock_.storage, [self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->on_timer();
  }));
}

void Connection::on_timer() {
  if (closed_) return;
  clock_.armed = Clock::time_point::max();
  const auto now = Clock::now();
  const Clock::time_point deadline = clock_.due();
  if (deadline <= now) {
    // Overdue: whatever is being read or written is cut off.
    close_now();
    return;
  }
  const Clock::duration step = server_.shortest_timeout;
  arm(deadline - now < step ? deadline : now + step);
}

}  // namespace vesk::web::http_transport
