#pragma once
// The requests under way of one server (VESK_HTTP_QUEUE_LIMIT): each holds a
// fiber and its memory from its hand-off to a carrier until its answer is
// made, so their number is bounded. The bound is shared between owners (the
// key the request was verified as, else its address): a key alone may take
// every place, and its next request is refused as busy once they are taken;
// but one key's routes waiting long (on its own pooled database connection,
// say) must not refuse every other key's. So past the bound a request takes
// a place from a reserve kept for owners holding less than their share of
// the bound (split as the memory budget splits its total): another key is
// served at once beside a full bound, and only an owner holding its share,
// or a reserve taken up by many owners each holding little, is refused.
// Private to the HTTP transport, whose connections take and give back places.

#include "host/runtime/fair_share.hpp"
#include "host/runtime/permit.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vesk::web::http_transport {

class RequestsUnderWay {
 public:
  // Past the bound, CountedPermits::reserve_of it is kept for owners within
  // their share (CountedPermits::share_of).
  void set_limit(std::size_t limit) noexcept;
  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }

  // A place for a request of `owner`: false when none is left for it.
  [[nodiscard]] bool enter(host::runtime::MemoryOwner owner) noexcept;
  // The request of `owner` has its answer (or never ran).
  void leave(host::runtime::MemoryOwner owner) noexcept;
  [[nodiscard]] std::size_t count() const noexcept { return total_.load(std::memory_order_relaxed); }

 private:
  static std::size_t bucket(host::runtime::MemoryOwner owner) noexcept {
    return owner.key % host::runtime::FairShare::kOwnerBuckets;
  }

  std::size_t limit_ = 0;
  std::size_t reserve_ = 0;
  std::atomic<std::size_t> total_{0};
  // Places held by owner bucket; counted whatever the bound, read only past it.
  std::array<std::atomic<std::uint32_t>, host::runtime::FairShare::kOwnerBuckets> by_owner_{};
};

}  // namespace vesk::web::http_transport
