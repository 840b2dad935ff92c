#pragma once
// What a route's frames keep resident of its fiber's stack while it waits.

#include <cstddef>

namespace vesk::web {

// A route waiting (for a pooled database connection, an outside answer)
// keeps this much of its fiber's stack resident, whatever the stack's
// reserve: a burst of SQL routes waiting for the pool held 15.5 KiB each on
// average, 913 at once.
inline constexpr std::size_t kWaitingStackBytes = 16 * 1024;

}  // namespace vesk::web
