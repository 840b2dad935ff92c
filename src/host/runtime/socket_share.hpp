#pragma once
// A socket share: a part of the server's sockets, which the carriers poll
// for events when they have nothing else to do, one carrier at a time. The
// carrier that learns of a request reads it and then runs its route itself,
// so a request is not handed from a thread that waits on sockets to another
// that runs routes: on a busy server that hand-off (a wake-up, and the
// connection's state moving between cores) cost more than a small route. A
// carrier lets go of its share before it runs a route, and any idle carrier
// takes it up, so a route never holds up another connection.
// While every carrier is busy, the executor's watch thread reads the sockets
// in their place every millisecond, so new requests are still read, refused
// when too many, and timed out, as they would be by a thread of their own.

#include <chrono>

namespace vesk::host::runtime {

class SocketShare {
 public:
  virtual ~SocketShare() = default;
  // Runs one ready event's handler; with `wait`, first waits until there is
  // one. False when it ran none. Never called by two threads at once.
  virtual bool run_ready(bool wait) = 0;
  // As run_ready(true), but waiting at most `most` for an event: false when
  // none came meanwhile (a carrier that then has its idle chores to do).
  virtual bool run_ready_within(std::chrono::milliseconds most) = 0;
  // Makes a run_ready(true) under way, or the next one, return soon; from any thread.
  virtual void interrupt() = 0;
};

}  // namespace vesk::host::runtime
