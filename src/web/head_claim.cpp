#include "web/head_claim.hpp"

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/verified_keys.hpp"
#include "web/caller_credentials.hpp"

#include <atomic>
#include <numeric>
#include <utility>

namespace vesk::web::http_transport {
namespace {

// What all claims hold, and what those on names no check verified lately do.
std::atomic<std::size_t>& pending_total() noexcept {
  static std::atomic<std::size_t> total{0};
  return total;
}

std::atomic<std::size_t>& unproven_total() noexcept {
  static std::atomic<std::size_t> total{0};
  return total;
}

// Counts `bytes` more among the claims on names no check verified lately
// while they stay within the pool of unverified callers' size, and the
// budget has room for them beside all else.
bool take_unproven(host::runtime::Permit& permit, std::size_t bytes) noexcept {
  auto& budget = host::runtime::memory_budget();
  auto& total = unproven_total();
  // Added first and taken back on refusal: claims racing for the last bytes
  // may both be refused, but their count never passes its bound.
  if (total.fetch_add(bytes, std::memory_order_relaxed) + bytes > budget.unverified_bytes()) {
    total.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  // A full budget is looked at first, counting nothing: the head then goes
  // its address's way. Only a claim racing another for the last bytes is
  // refused by the budget itself.
  if (budget.used() + bytes > budget.total_bytes() || permit.try_grow(bytes) != host::runtime::PermitRefusal::none) {
    total.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

}  // namespace

void HeadClaim::counted_more(std::size_t bytes) noexcept {
  pending_total().fetch_add(bytes, std::memory_order_relaxed);
  if (!proven_) unproven_total().fetch_add(bytes, std::memory_order_relaxed);
}

void HeadClaim::counted_less(std::size_t bytes) noexcept {
  pending_total().fetch_sub(bytes, std::memory_order_relaxed);
  if (!proven_) unproven_total().fetch_sub(bytes, std::memory_order_relaxed);
}

void HeadClaim::begin(Parts parts, std::string_view head) noexcept {
  const std::string_view key = client_key_named(head);
  proven_ = !key.empty() && host::runtime::verified_lately(key);
  // Held on the key's own share, as its verified work is; else as work of no key.
  permit_.move_to(proven_ ? host::runtime::MemoryBudget::owner_of(key, {}) : host::runtime::MemoryOwner{});
  const std::size_t bytes = std::accumulate(parts.begin(), parts.end(), std::size_t{0});
  counted_more(bytes);
  permit_.grow_admitted(bytes);
  parts_ = parts;
  pending_ = true;
}

void HeadClaim::key_checked(bool verified, std::string_view key) noexcept {
  key_check_ = KeyCheck::over;
  if (!verified || !pending_ || proven_) return;
  // What it holds leaves the claims on names no check verified lately.
  unproven_total().fetch_sub(permit_.bytes(), std::memory_order_relaxed);
  proven_ = true;
  permit_.move_to(host::runtime::MemoryBudget::owner_of(key, {}));
}

bool HeadClaim::hold(Part part, std::size_t bytes, bool refusable) noexcept {
  std::size_t& held = parts_[static_cast<std::size_t>(part)];
  if (bytes <= held) {
    permit_.shrink(held - bytes);
    counted_less(held - bytes);
  } else if (!refusable) {
    counted_more(bytes - held);
    permit_.grow_admitted(bytes - held);
  } else if (proven_) {
    // The key's share and the budget admit it as they admit the key's work.
    if (permit_.try_grow(bytes - held) != host::runtime::PermitRefusal::none) return false;
    pending_total().fetch_add(bytes - held, std::memory_order_relaxed);
  } else if (take_unproven(permit_, bytes - held)) {
    pending_total().fetch_add(bytes - held, std::memory_order_relaxed);
  } else {
    return false;
  }
  held = bytes;
  return true;
}

HeadClaim::Parts HeadClaim::end() noexcept {
  counted_less(permit_.bytes());
  permit_.release();
  pending_ = false;
  allowed_ = false;
  proven_ = false;
  key_check_ = KeyCheck::none;
  return std::exchange(parts_, Parts{});
}

std::size_t HeadClaim::pending_bytes() noexcept { return pending_total().load(std::memory_order_relaxed); }

std::size_t HeadClaim::unproven_bytes() noexcept { return unproven_total().load(std::memory_order_relaxed); }

}  // namespace vesk::web::http_transport
