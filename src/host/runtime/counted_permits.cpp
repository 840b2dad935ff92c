#include "host/runtime/counted_permits.hpp"

#include "host/runtime/fair_share.hpp"
#include "host/runtime/memory_budget.hpp"

namespace vesk::host::runtime {
namespace {

// How `capacity` permits are split: as the memory budget is, now.
ShareBounds bounds_of(std::size_t capacity) noexcept {
  return ShareBounds::of_counts(capacity, memory_budget().bounds());
}

}  // namespace

CountedPermits::CountedPermits(ShedAt point, std::string what, std::size_t capacity,
                               std::chrono::milliseconds longest_wait)
    : queue_({.point = point,
              .what = std::move(what),
              .capacity = capacity,
              .longest_wait = longest_wait,
              .reserve = false,
              .unverified_pool = true}) {}

std::size_t CountedPermits::share_of(std::size_t capacity) noexcept { return bounds_of(capacity).per_key; }

std::size_t CountedPermits::share_of(std::size_t capacity, MemoryOwner owner) noexcept {
  const ShareBounds bounds = bounds_of(capacity);
  return FairShare::is_unverified(owner) ? bounds.per_address : bounds.per_key;
}

std::size_t CountedPermits::user_share_of(std::size_t capacity) noexcept { return bounds_of(capacity).per_user; }

std::size_t CountedPermits::reserve_of(std::size_t capacity) noexcept { return FairQueue::reserve_of(capacity); }

FairQueue::Unit CountedPermits::acquire(MemoryOwner owner) { return queue_.take(owner); }

}  // namespace vesk::host::runtime
