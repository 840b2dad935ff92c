#pragma once
// What an open connection holds of its own, counted in the memory budget.

#include <cstddef>

namespace vesk::web {

// What an open connection holds of its own, whatever it does: itself, its
// reactor state, its kept strings and answer head's room
// (http_transport::kKeptIdleBytes while idle), the read buffer a usual head
// is read into, and the allocator's rounding of each. None of it counts against its peer, so it
// counts against the budget's total for as long as the connection is open:
// else ten thousand open connections, holding some 60 MB between them, would
// come on top of bodies filling the budget. Measured from the resident set
// of 10 000 connections held open: 5 to 6.5 KiB each.
inline constexpr std::size_t kConnectionOwnBytes = 6 * 1024;

}  // namespace vesk::web
