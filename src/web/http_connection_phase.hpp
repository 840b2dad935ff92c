#pragma once
// Where a connection is in serving a request. Private to the HTTP
// transport's connection files.

#include <atomic>
#include <cstdint>

namespace vesk::web::http_transport {

enum class Phase : std::uint8_t { head, body, checking, running, writing, closing, closed };

// The connection's phase. The socket share moves it on; the route's carrier
// moves it once, from running back to head, when it starts waiting for the
// connection's next request itself, under the hand-over lock. The socket
// share's timer may look at it meanwhile, without that lock: so it is an
// atomic, read and written relaxed (plain loads and stores on the machines
// served, no fence), since nothing is read on the strength of what the timer
// sees but what the socket share wrote itself. The stop looks at it under the
// hand-over lock, which orders the rest.
class ConnectionPhase {
 public:
  [[nodiscard]] Phase now() const noexcept { return phase_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool is(Phase phase) const noexcept { return now() == phase; }
  void enter(Phase phase) noexcept { phase_.store(phase, std::memory_order_relaxed); }

 private:
  std::atomic<Phase> phase_{Phase::head};
};

}  // namespace vesk::web::http_transport
