#include "web/requests_under_way.hpp"

#include "host/runtime/counted_permits.hpp"

namespace vesk::web::http_transport {

void RequestsUnderWay::set_limit(std::size_t limit) noexcept {
  limit_ = limit;
  reserve_ = host::runtime::CountedPermits::reserve_of(limit);
}

bool RequestsUnderWay::enter(host::runtime::MemoryOwner owner) noexcept {
  std::atomic<std::uint32_t>& held = by_owner_[bucket(owner)];
  const std::size_t before = total_.fetch_add(1, std::memory_order_relaxed);
  // Within the bound, or from the reserve while this owner holds less than
  // its share (two of its requests may both pass that look at once: the
  // reserve's own bound still holds).
  if (before < limit_ || (before < limit_ + reserve_ && held.load(std::memory_order_relaxed) <
                                                           host::runtime::CountedPermits::share_of(limit_, owner))) {
    held.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  total_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

void RequestsUnderWay::leave(host::runtime::MemoryOwner owner) noexcept {
  by_owner_[bucket(owner)].fetch_sub(1, std::memory_order_relaxed);
  total_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace vesk::web::http_transport
