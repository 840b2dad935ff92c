#include "host/runtime/counted_permits.hpp"

namespace vesk::host::runtime {

CountedPermits::CountedPermits(ShedAt point, std::string what, std::size_t capacity)
    : queue_({.point = point,
              .what = std::move(what),
              .capacity = capacity,
              .reserve = false,
              .unverified_pool = true}) {}

FairQueue::Unit CountedPermits::acquire(MemoryOwner owner) { return queue_.take(owner); }

}  // namespace vesk::host::runtime
