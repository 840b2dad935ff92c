#pragma once
// The timer that enforces one connection's deadlines, and what it looks at.
// Private to the HTTP transport's connection files.

#include "web/http_connection.hpp"
#include "web/http_op_storage.hpp"

#include <boost/asio/basic_waitable_timer.hpp>

#include <atomic>
#include <cstdint>
#include <limits>

namespace vesk::web::http_transport {

using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

// One timer per connection fires at the deadline or after the shortest
// timeout, whichever comes first, and looks again then, so moving a deadline
// later (every request does) is a plain store.
struct DeadlineClock {
  static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();

  explicit DeadlineClock(asio::io_context& context) : timer(context) {}

  // When the connection is closed unless it has moved on (steady clock
  // ticks; kNoDeadline while a route runs). Stored from the socket share and
  // from the carrier of a route that owns the connection, read by the timer:
  // relaxed, since the timer only compares it with the time.
  std::atomic<Clock::rep> deadline{kNoDeadline};
  // The rest: socket share only.
  Timer timer;
  OpStorage storage;                                   // the timer's wait
  Clock::time_point armed = Clock::time_point::max();  // the timer's expiry
  // What the peer had acknowledged of the body bytes of the connection's
  // answers when the answer (or streamed chunk) being written began
  // (RosterPlace::answer_starts): only what it acknowledges past that buys
  // this one time, of earlier answers' bytes still in the kernel too.
  // Marked where the answer's first byte is sent, from the socket share or
  // the carrier of a route that sends its own answer.
  std::atomic<std::uint64_t> answer_body_from{0};
  // What the peer had acknowledged of the body bytes of the connection's
  // answers when it was last looked at while one waited on it, and until
  // when that look let the answer wait.
  std::uint64_t acked_at_look = 0;
  Clock::time_point reader_granted{};

  [[nodiscard]] Clock::time_point due() const {
    return Clock::time_point{Clock::duration(deadline.load(std::memory_order_relaxed))};
  }
  void set(Clock::time_point at) { deadline.store(at.time_since_epoch().count(), std::memory_order_relaxed); }
  void clear() { deadline.store(kNoDeadline, std::memory_order_relaxed); }
};

}  // namespace vesk::web::http_transport
