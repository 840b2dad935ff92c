#pragma once
// What an open connection holds of its own, counted in the memory budget.

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/permit.hpp"
#include "host/runtime/thread_safety.hpp"

#include <cstddef>

namespace vesk::web {

// What an open connection holds of its own, whatever it does: itself, its
// reactor state, its kept strings and answer head's room
// (http_transport::kKeptIdleBytes while idle), the read buffer a usual head
// is read into, and the allocator's rounding of each. Counted for as long as
// the connection is open: else ten thousand open connections, holding some
// 60 MB between them, would come on top of bodies filling the budget.
// Measured from the resident set of 10 000 connections held open: 5 to 6.5
// KiB each.
inline constexpr std::size_t kConnectionOwnBytes = host::runtime::kRequestConnectionBytes;

// A connection's own kConnectionOwnBytes in the budget: against the total
// alone (work of no key) until a request on it verifies a key, then against
// that key's share, as its kept-alive connections are its caller's to hold.
// Not in the pool of callers without a verified key: every connection is
// keyless until its first head is checked, and a burst of new ones would
// fill that pool and refuse every keyless head. What they hold never
// refuses anyone's work all the same: the budget takes it back first
// (idle_holders.hpp). Given back when the connection goes, or before, once,
// when it is picked to close for others' room: from whichever thread picks
// it, hence the lock.
class ConnectionOwnMemory {
 public:
  // Held from the connection's making, under `owner`: what exists is never refused.
  explicit ConnectionOwnMemory(host::runtime::MemoryOwner owner) noexcept;
  ConnectionOwnMemory(const ConnectionOwnMemory&) = delete;
  ConnectionOwnMemory& operator=(const ConnectionOwnMemory&) = delete;

  // A check verified `owner` on the connection: its own bytes count there from now on.
  void count_under(host::runtime::MemoryOwner owner) noexcept VESK_EXCLUDES(mutex_);
  // Gives them back; answers how many (none the second time).
  std::size_t give_back() noexcept VESK_EXCLUDES(mutex_);

 private:
  host::runtime::ThreadMutex mutex_;
  host::runtime::Permit held_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::web
