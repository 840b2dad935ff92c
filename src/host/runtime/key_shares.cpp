#include "host/runtime/key_shares.hpp"

#include <algorithm>
#include <mutex>

namespace vesk::host::runtime {
namespace {

// `count` scaled by `part / whole` (1 when there is no whole), at least one.
std::size_t scaled(std::size_t count, std::size_t part, std::size_t whole) noexcept {
  const long double ratio = whole > 0 ? static_cast<long double>(part) / static_cast<long double>(whole) : 1.0L;
  const auto share = static_cast<std::size_t>(static_cast<long double>(count) * std::min(ratio, 1.0L));
  return std::max<std::size_t>(share, 1);
}

void give_back_one(std::unordered_map<std::size_t, std::size_t>& held, std::size_t slot) {
  const auto it = held.find(slot);
  if (it == held.end()) return;
  if (--it->second == 0) held.erase(it);
}

}  // namespace

std::size_t KeyShares::share_of(std::size_t capacity) noexcept {
  const auto& budget = memory_budget();
  return scaled(capacity, budget.per_key_bytes(), budget.total_bytes());
}

std::size_t KeyShares::user_share_of(std::size_t capacity) noexcept {
  const auto& budget = memory_budget();
  return scaled(share_of(capacity), budget.per_user_bytes(), budget.per_key_bytes());
}

MemoryRefusal KeyShares::try_take(MemoryOwner owner, std::size_t capacity) {
  if (owner.key == 0) return MemoryRefusal::none;
  const std::size_t key_share = share_of(capacity);
  const std::size_t user_share = user_share_of(capacity);
  const std::lock_guard lock(mutex_);
  const auto held = [](const std::unordered_map<std::size_t, std::size_t>& by_slot, std::size_t slot) {
    const auto it = by_slot.find(slot);
    return it == by_slot.end() ? std::size_t{0} : it->second;
  };
  if (held(held_by_key_, owner.key) >= key_share && waiters_.other_key_waits(owner.key)) {
    waiters_.note(owner.key, owner.user);
    return MemoryRefusal::key;
  }
  if (owner.user != 0 && held(held_by_user_, owner.user) >= user_share &&
      waiters_.other_user_waits(owner.key, owner.user)) {
    waiters_.note(owner.key, owner.user);
    return MemoryRefusal::user;
  }
  ++held_by_key_[owner.key];
  if (owner.user != 0) ++held_by_user_[owner.user];
  return MemoryRefusal::none;
}

void KeyShares::give_back(MemoryOwner owner) {
  if (owner.key == 0) return;
  const std::lock_guard lock(mutex_);
  give_back_one(held_by_key_, owner.key);
  if (owner.user != 0) give_back_one(held_by_user_, owner.user);
}

}  // namespace vesk::host::runtime
