#include "host/runtime/fair_share.hpp"

#include "host/logging.hpp"

#include <algorithm>
#include <functional>

namespace vesk::host::runtime {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20U;

// The waiters count by every bucket an owner may have.
static_assert(FairShare::kOwnerBuckets <= CurrentWaiters::kKeySlots);
static_assert(FairShare::kUserBuckets <= CurrentWaiters::kUserSlots);

// `count` scaled by `part / whole` (all of it when there is no whole), at least one.
std::size_t at_least_one(std::size_t count, std::size_t part, std::size_t whole) noexcept {
  return std::max<std::size_t>(in_proportion(part, whole, count), 1);
}

// The words of each refusal of a pool of bytes named `names`.
std::array<std::string, 7> bytes_texts(const ShareNames& names) {
  const std::string what(names.what);
  const std::string setting(names.setting);
  const std::string shares(names.share_settings);
  std::array<std::string, 7> texts;
  const auto at = [&texts](PermitRefusal refusal) -> std::string& { return texts[static_cast<std::size_t>(refusal)]; };
  at(PermitRefusal::none) = at(PermitRefusal::total) =
      "The server's " + what + " for callers is full (" + setting + "); try again shortly";
  at(PermitRefusal::key) = "This client key holds its whole share of the server's " + what +
                           " while other callers wait (" + shares + "); try again shortly";
  at(PermitRefusal::user) = "This user of the client key holds its whole part of the key's share of the server's " +
                            what + " while the key's other users wait (" + shares + "); try again shortly";
  at(PermitRefusal::unverified) = "Callers without a verified client key hold all of the server's " + what +
                                  " they may hold (VESK_MEMORY_UNVERIFIED_PERCENT of " + setting +
                                  "); try again shortly, or send a valid key";
  at(PermitRefusal::larger_than_unverified_pool) =
      "This request needs more of the server's " + what +
      " than callers without a verified client key may hold (VESK_MEMORY_UNVERIFIED_PERCENT of " + setting +
      "); send it with a valid key";
  at(PermitRefusal::larger_than_budget) = "This request needs more of the server's " + what +
                                          " than all callers may hold (" + setting + "); it cannot succeed as sent";
  return texts;
}

std::string_view refusal_reason(PermitRefusal refusal) {
  switch (refusal) {
    case PermitRefusal::key:
      return ", one key holding its whole share";
    case PermitRefusal::user:
      return ", one user of a key holding its whole part";
    case PermitRefusal::larger_than_budget:
      return ", one request asking for more than the budget";
    case PermitRefusal::unverified:
      return ", callers without a verified key holding their whole pool";
    case PermitRefusal::larger_than_unverified_pool:
      return ", one request without a verified key asking for more than their pool";
    case PermitRefusal::none:
    case PermitRefusal::total:
      break;
  }
  return "";
}

}  // namespace

std::size_t in_proportion(std::size_t part, std::size_t whole, std::size_t of) noexcept {
  if (whole == 0 || part >= whole) return of;
  return static_cast<std::size_t>(static_cast<long double>(of) * static_cast<long double>(part) /
                                  static_cast<long double>(whole));
}

ShareBounds ShareBounds::of_bytes(std::size_t total, std::size_t per_key, std::size_t per_user,
                                  std::size_t unverified) noexcept {
  unverified = std::min(unverified, total);
  return {total, per_key, per_user, unverified, in_proportion(per_key, total, unverified)};
}

// `like` with no total (nothing to split by yet) leaves every bound all of it.
ShareBounds ShareBounds::of_counts(std::size_t capacity, const ShareBounds& like) noexcept {
  capacity = std::max<std::size_t>(capacity, 1);
  const std::size_t per_key = at_least_one(capacity, like.per_key, like.total);
  const std::size_t unverified = at_least_one(capacity, like.unverified, like.total);
  return {capacity, per_key, at_least_one(per_key, like.per_user, like.per_key), unverified,
          at_least_one(unverified, like.per_address, like.unverified)};
}

FairShare::FairShare(const ShareNames& names)
    : names_(names),
      bytes_texts_(bytes_texts(names_)),
      total_(kUnbounded),
      per_key_(kUnbounded),
      per_user_(kUnbounded),
      unverified_(kUnbounded),
      per_address_(kUnbounded) {}

void FairShare::set_bounds(const ShareBounds& bounds) noexcept {
  total_.store(bounds.total, std::memory_order_relaxed);
  per_key_.store(bounds.per_key, std::memory_order_relaxed);
  per_user_.store(bounds.per_user, std::memory_order_relaxed);
  unverified_.store(bounds.unverified, std::memory_order_relaxed);
  per_address_.store(bounds.per_address, std::memory_order_relaxed);
}

ShareBounds FairShare::bounds() const noexcept { return {total(), per_key(), per_user(), unverified(), per_address()}; }

std::size_t FairShare::share_of(MemoryOwner owner) const noexcept {
  return is_unverified(owner) ? per_address() : per_key();
}

std::size_t FairShare::key_bucket(std::string_view key) noexcept {
  return 1 + std::hash<std::string_view>{}(key) % (kKeyBuckets - 1);
}

MemoryOwner FairShare::owner_of(std::string_view client_key, std::string_view user) noexcept {
  if (user.empty()) return {key_bucket(client_key), 0};
  // The user's bucket mixes in its key: one user id under two keys is two users.
  const std::size_t key_hash = std::hash<std::string_view>{}(client_key);
  const std::size_t user_hash = std::hash<std::string_view>{}(user);
  const std::size_t mixed = user_hash ^ (key_hash + 0x9e3779b97f4a7c15ULL + (user_hash << 6U) + (user_hash >> 2U));
  return {key_bucket(client_key), 1 + mixed % (kUserBuckets - 1)};
}

MemoryOwner FairShare::address_owner(std::string_view address) noexcept {
  return {kKeyBuckets + 1 + std::hash<std::string_view>{}(address) % (kAddressBuckets - 1), 0};
}

PermitRefusal FairShare::never_fits(MemoryOwner owner, std::size_t held_after) const noexcept {
  if (held_after > total()) return PermitRefusal::larger_than_budget;
  if (is_unverified(owner) && held_after > unverified()) return PermitRefusal::larger_than_unverified_pool;
  return PermitRefusal::none;
}

namespace {
// A bound that always binds: no room for `wanted` more, or for new work (no
// `wanted`), none left at all.
bool no_room(std::size_t held, std::size_t wanted, std::size_t bound) noexcept {
  return wanted == 0 ? held >= bound : held + wanted > bound;
}
}  // namespace

PermitRefusal FairShare::past_total(MemoryOwner /*owner*/, std::size_t held, std::size_t wanted,
                                    std::size_t bound) const noexcept {
  return no_room(held, wanted, bound) ? PermitRefusal::total : PermitRefusal::none;
}

PermitRefusal FairShare::past_pool(MemoryOwner owner, std::size_t held, std::size_t wanted) const noexcept {
  if (!is_unverified(owner) || !no_room(held, wanted, unverified())) return PermitRefusal::none;
  return PermitRefusal::unverified;
}

PermitRefusal FairShare::past_share(MemoryOwner owner, Holding held, std::size_t wanted,
                                    ShareAsk ask) const noexcept {
  const auto past = [wanted, ask](std::size_t holding, std::size_t bound) {
    if (ask == ShareAsk::look_ahead && holding == 0) return false;
    return holding + wanted > bound;
  };
  // The waiters are read only for work past its share: work within it
  // costs no more than its counting.
  if (owner.key != 0 && past(held.key, share_of(owner))) {
    const bool unverified = is_unverified(owner);
    // An address's part of the pool binds while another address, or a
    // key, waits; taking from verified keys would not make room in the
    // pool, so addresses waiting never make a key's share bind.
    if (waiters_.other_key_waits(owner.key) || (unverified && pool_waiters_.other_key_waits(owner.key))) {
      return unverified ? PermitRefusal::unverified : PermitRefusal::key;
    }
  }
  if (owner.key != 0 && owner.user != 0 && past(held.user, per_user()) &&
      waiters_.other_user_waits(owner.key, owner.user)) {
    return PermitRefusal::user;
  }
  return PermitRefusal::none;
}

bool FairShare::within_share(MemoryOwner owner, Holding held, std::size_t pool_held,
                             std::size_t wanted) const noexcept {
  if (owner.key == 0) return false;
  wanted = std::max<std::size_t>(wanted, 1);
  if (held.key + wanted > share_of(owner)) return false;
  if (is_unverified(owner)) return pool_held + wanted <= unverified();
  return owner.user == 0 || held.user + wanted <= per_user();
}

std::size_t FairShare::room_within_share(MemoryOwner owner, Holding held, std::size_t pool_held) const noexcept {
  if (owner.key == 0) return total();
  const auto left = [](std::size_t holding, std::size_t bound) { return holding < bound ? bound - holding : 0; };
  const std::size_t room = left(held.key, share_of(owner));
  if (is_unverified(owner)) return std::min(room, left(pool_held, unverified()));
  return owner.user == 0 ? room : std::min(room, left(held.user, per_user()));
}

void FairShare::waiter_joins(MemoryOwner owner) noexcept {
  (is_unverified(owner) ? pool_waiters_ : waiters_).join(owner.key, owner.user);
}

void FairShare::waiter_leaves(MemoryOwner owner) noexcept {
  (is_unverified(owner) ? pool_waiters_ : waiters_).leave(owner.key, owner.user);
}

std::string FairShare::text(PermitRefusal refusal) const {
  return std::string(bytes_text(refusal));
}

std::string_view FairShare::bytes_text(PermitRefusal refusal) const noexcept {
  return bytes_texts_[static_cast<std::size_t>(refusal)];
}

StopReason FairShare::reason_of(PermitRefusal refusal) const noexcept {
  switch (refusal) {
    case PermitRefusal::larger_than_budget:
    case PermitRefusal::larger_than_unverified_pool:
      return StopReason::memory_never_fits;
    case PermitRefusal::none:
    case PermitRefusal::total:
    case PermitRefusal::key:
    case PermitRefusal::user:
    case PermitRefusal::unverified:
      break;
  }
  return StopReason::memory_full;
}

void FairShare::refuse(PermitRefusal refusal) const { throw WorkRefused(text(refusal), reason_of(refusal)); }

void FairShare::report(PermitRefusal refusal, std::size_t held, std::string_view refused_what) noexcept {
  ShedAt at = names_.total_point;
  switch (refusal) {
    case PermitRefusal::key:
      at = names_.key_point;
      break;
    case PermitRefusal::user:
      at = names_.user_point;
      break;
    case PermitRefusal::unverified:
    case PermitRefusal::larger_than_unverified_pool:
      at = names_.unverified_point;
      break;
    case PermitRefusal::none:
    case PermitRefusal::total:
    case PermitRefusal::larger_than_budget:
      break;
  }
  shedding_point(at).count_refusal();
  const std::size_t refused = tally_.count();
  if (refused == 0) return;
  try {
    logger("runtime")->warn("{} ({} of {} MiB held for callers{}; {}): {} {} refused since the last report",
                            names_.log_title, held / kMiB, total() / kMiB, refusal_reason(refusal), names_.setting,
                            refused, refused_what);
  } catch (...) {
  }
}

}  // namespace vesk::host::runtime
