#pragma once
// Why the runtime stopped a piece of work or turned it away, said without
// naming any protocol's answer: each reason's status is in stop_status.hpp,
// and the edges (web/stop_answer.hpp for HTTP and MCP) decide the rest of
// what a caller sees.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vesk::host::runtime {

enum class StopReason : std::uint8_t {
  none,
  // Stopped while under way (Requester::stop_reason):
  hung_up,   // its requester closed the connection
  deadline,  // its time ran out
  shutdown,  // the process is stopping and cut it
  // Turned away, each time before it holds more:
  permits_taken,      // every unit of a bounded count of work at once (a lane's threads, a pool's
                      // connections, requests under way) is taken, or the owner's share of them
                      // while others wait; may pass shortly
  queue_full,         // the server has as many requests under way or waiting as it takes on
  memory_full,        // the memory budget, or the key's share of it, is spent for now
  memory_never_fits,  // more than the budget, or the pool of callers without a verified key, could ever hold
  over_cap,           // more than one request may ask for (items, pages, bytes of a walk)
};

// Whether the same work may succeed if it is simply sent again a moment later.
[[nodiscard]] constexpr bool may_pass_later(StopReason reason) noexcept {
  return reason == StopReason::shutdown || reason == StopReason::permits_taken ||
         reason == StopReason::queue_full || reason == StopReason::memory_full;
}

// Work the runtime stopped or refused; what() says why in the caller's terms.
class WorkStopped : public std::runtime_error {
 public:
  WorkStopped(const std::string& message, StopReason reason) : std::runtime_error(message), reason_(reason) {}
  [[nodiscard]] StopReason reason() const noexcept { return reason_; }

 private:
  StopReason reason_;
};

// Work turned away to stay within the server's means (lanes, memory, caps),
// as opposed to work its requester stopped (RequesterStopped).
class WorkRefused : public WorkStopped {
 public:
  using WorkStopped::WorkStopped;
};

}  // namespace vesk::host::runtime
