#pragma once
// Permits for a bounded count of work at once (document conversions, local
// sandbox runs), taken in turns through the one fair queue every counted
// bound shares (fair_queue.hpp): one key alone may take every permit; once
// they are all taken, a permit that frees goes to the waiting owner holding
// fewest (then its user holding fewest, then the one waiting longest), so
// one caller's slow work cannot keep everybody else out, and work waits its
// turn rather than being refused. A waiter is refused (StopReason::
// permits_taken: 503 with Retry-After, the text naming the setting) once its
// wait passes its requester's time or the bound's own, or when its owner
// already has as many waiting as there are permits. Each permit is a thing
// there are only so many of (a child's memory, a run's user), so none is
// lent past the bound. Callers no check verified hold together no more
// than their pool's part of the bound (VESK_MEMORY_UNVERIFIED_PERCENT of it,
// at least one): whatever they start, verified keys keep the rest.

#include "host/runtime/fair_queue.hpp"
#include "host/runtime/load_shedding.hpp"
#include "host/runtime/permit.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace vesk::host::runtime {

class CountedPermits {
 public:
  // `what`: the work counted, as a refusal names it ("document conversions").
  // Its bound and refusals are listed at `point`, whose setting a refusal names.
  // Work waits for a permit as long as a fair queue's longest wait at most.
  CountedPermits(ShedAt point, std::string what, std::size_t capacity);

  // One permit for `owner`, at once or in its turn (FairQueue::take).
  [[nodiscard]] FairQueue::Unit acquire(MemoryOwner owner = current_memory_owner());

  // Work already under way keeps its permits; a lower bound applies as it ends.
  void set_capacity(std::size_t capacity) { queue_.set_capacity(capacity); }
  [[nodiscard]] std::size_t capacity() const { return queue_.capacity(); }
  [[nodiscard]] std::size_t in_use() const { return queue_.in_use(); }
  [[nodiscard]] std::size_t waiting() const { return queue_.waiting(); }

 private:
  FairQueue queue_;
};

}  // namespace vesk::host::runtime
