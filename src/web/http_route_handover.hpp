#pragma once
// Where a route's carrier and its connection's socket share meet. Private
// to the HTTP transport's connection files.

#include "host/runtime/mutex.hpp"
#include "host/runtime/thread_safety.hpp"
#include "web/peer_presence.hpp"

#include <cstddef>
#include <memory>

namespace vesk::web::http_transport {

class Connection;

// While a route runs, its carrier owns the connection; the socket share may
// still be asked by the stopping server to close it. The two meet here,
// under `mutex`: the route as it starts, as its answer begins and as it
// starts waiting for the connection's next request itself; the stop as it
// looks for connections waiting between requests and as it cuts the rest.
struct RouteHandover {
  host::runtime::ThreadMutex mutex;
  // The running route's presence: null before the route runs and once its
  // answer has begun.
  ServedPeer* serving VESK_GUARDED_BY(mutex) = nullptr;
  // The stop cut the request before its answer began: the peer was told
  // so, and the route answers nobody.
  bool cut_before_answer VESK_GUARDED_BY(mutex) = false;
  // The request (its number, Connection::served_) whose route has begun its
  // answer. A number rather than a flag, so that nothing need clear it
  // between requests: a request the stop finds queued for its carrier is one
  // whose answer has not begun, whatever the one before it did.
  std::size_t answer_begun_for VESK_GUARDED_BY(mutex) = 0;
  // Keeps the connection while its route's job waits for a carrier, so the
  // job captures one pointer and needs no allocation. Not under `mutex`: the
  // socket share sets it before it queues the job and the job takes it as
  // it starts, and the queue orders the two.
  std::shared_ptr<Connection> held;
};

}  // namespace vesk::web::http_transport
