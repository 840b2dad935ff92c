#include "web/head_claim.hpp"

#include "host/runtime/memory_budget.hpp"

#include <atomic>
#include <numeric>
#include <utility>

namespace vesk::web::http_transport {
namespace {

std::atomic<std::size_t>& pending_total() noexcept {
  static std::atomic<std::size_t> total{0};
  return total;
}

// Counts `bytes` more among the claims while they stay within the pool of
// unverified callers' size, and the budget has room for them beside all else.
bool take_claimed(host::runtime::Permit& permit, std::size_t bytes) noexcept {
  auto& budget = host::runtime::memory_budget();
  auto& total = pending_total();
  // Added first and taken back on refusal: claims racing for the last bytes
  // may both be refused, but their count never passes its bound.
  if (total.fetch_add(bytes, std::memory_order_relaxed) + bytes > budget.unverified_bytes()) {
    total.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  // A full budget is looked at first: refused there, work of no key would be
  // noted as waiting, making every key's share bind, for a head that then
  // goes its address's way. Only a claim racing another for the last bytes
  // is refused by the budget itself.
  if (budget.used() + bytes > budget.total_bytes() || permit.try_grow(bytes) != host::runtime::PermitRefusal::none) {
    total.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

}  // namespace

void HeadClaim::begin(Parts parts) noexcept {
  const std::size_t bytes = std::accumulate(parts.begin(), parts.end(), std::size_t{0});
  pending_total().fetch_add(bytes, std::memory_order_relaxed);
  permit_.grow_admitted(bytes);
  parts_ = parts;
  pending_ = true;
}

bool HeadClaim::hold(Part part, std::size_t bytes, bool refusable) noexcept {
  std::size_t& held = parts_[static_cast<std::size_t>(part)];
  if (bytes <= held) {
    permit_.shrink(held - bytes);
    pending_total().fetch_sub(held - bytes, std::memory_order_relaxed);
  } else if (refusable) {
    if (!take_claimed(permit_, bytes - held)) return false;
  } else {
    pending_total().fetch_add(bytes - held, std::memory_order_relaxed);
    permit_.grow_admitted(bytes - held);
  }
  held = bytes;
  return true;
}

HeadClaim::Parts HeadClaim::end() noexcept {
  pending_total().fetch_sub(permit_.bytes(), std::memory_order_relaxed);
  permit_.release();
  pending_ = false;
  allowed_ = false;
  return std::exchange(parts_, Parts{});
}

std::size_t HeadClaim::pending_bytes() noexcept { return pending_total().load(std::memory_order_relaxed); }

}  // namespace vesk::web::http_transport
